// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the platform library, the endpoint and the tools (not
// installed): descriptors and directory
// streams that close themselves, and the few Unix-socket steps that the
// endpoint, its client and the platform share. Header-only; every function
// is thread-safe, and an owner is used by one thread at a time.

#ifndef ORBCAM_UTILS_POSIX_DESCRIPTORS_H_
#define ORBCAM_UTILS_POSIX_DESCRIPTORS_H_

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace orbcam::base {

// Owns one descriptor and closes it in its destructor; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int owned) : mFd(owned) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }

  // Gives the descriptor up, unclosed, to the caller.
  int release() { return std::exchange(mFd, -1); }

  // Closes the descriptor owned so far and takes `owned`.
  void reset(int owned = -1) {
    if (mFd >= 0) ::close(mFd);
    mFd = owned;
  }

 private:
  int mFd = -1;
};

// Owns one directory stream and closes it in its destructor.
class UniqueDir {
 public:
  explicit UniqueDir(DIR* dir) : mDir(dir) {}
  ~UniqueDir() {
    if (mDir != nullptr) ::closedir(mDir);
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;

  DIR* get() const { return mDir; }
  bool valid() const { return mDir != nullptr; }

 private:
  DIR* mDir;
};

// The longest socket path the system accepts.
inline size_t maxSocketPath() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

// The address of the socket at `path`. REQUIRES: path.size() <= maxSocketPath().
inline sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A close-on-exec stream socket connected to `path`, non-blocking unless
// `blocking` is set. A full backlog (EAGAIN, on a non-blocking socket) is
// tried again until `limit` has passed; an invalid descriptor with the errno
// value in `*error` (EAGAIN when the limit ran out, ENAMETOOLONG for a path
// beyond maxSocketPath()) when it fails.
inline UniqueFd connectUnix(const std::string& path, std::chrono::milliseconds limit, int* error,
                            bool blocking = false) {
  if (path.size() > maxSocketPath()) {
    *error = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd connection(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
  if (!connection.valid()) {
    *error = errno;
    return connection;
  }
  const sockaddr_un address = socketAddress(path);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address),
                   sizeof(address)) != 0) {
    if ((errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    *error = errno;
    return UniqueFd();
  }
  return connection;
}

// Whether something accepts connections on the socket at `path`; a full
// backlog counts as accepting. Never waits.
inline bool socketIsLive(const std::string& path) {
  if (path.size() > maxSocketPath()) return false;
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  const sockaddr_un address = socketAddress(path);
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
             0 ||
         errno == EAGAIN;
}

}  // namespace orbcam::base

#endif  // ORBCAM_UTILS_POSIX_DESCRIPTORS_H_
