// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint: binds its socket, accepts, checks and hands off to
// the sessions (Session.cpp), and stops.

#include <fcntl.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointSocket.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "EndpointLog.h"
#include "Session.h"
#include "platform/base/Descriptors.h"
#include "platform/base/StringFormat.h"

namespace orbcam::debug {

namespace {

using base::format;
using base::UniqueFd;

constexpr int kBacklog = 16;
// How often the accepting thread looks for its socket file.
constexpr int kSocketCheckMs = 1000;
// How long the accepting thread lets a connection wait when it is out of
// descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

bool fail(std::string* error, const std::string& reason) {
  logError("DebugEndpoint", "%s", reason.c_str());
  if (error != nullptr) *error = reason;
  return false;
}

}  // namespace

// The accepting thread's own state; nothing of it is shared with sessions.
struct DebugEndpoint::Listener {
  std::string directory;
  UniqueFd listenFd;
  uint64_t socketInode = 0;  // of the file this endpoint bound
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  std::thread thread;
  // Why the removed socket could not be made again at the last look.
  std::string recreateFailure;
};

DebugEndpoint::DebugEndpoint() : mListener(std::make_unique<Listener>()) {}

bool DebugEndpoint::bindSocket(std::string* error) {
  struct stat status {};
  if (::lstat(mPath.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      return fail(error, format("refusing %s: it exists and is not a socket", mPath.c_str()));
    }
    if (base::socketIsLive(mPath)) {
      return fail(error, format("refusing %s: another endpoint serves on it", mPath.c_str()));
    }
    ::unlink(mPath.c_str());
    logWarning("DebugEndpoint", "removed the stale socket %s", mPath.c_str());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return fail(error, format("cannot make a socket: %s", errorText(errno).c_str()));
  }
  // The socket's own mode becomes the file's at bind: it is never reachable
  // by others, whatever the umask.
  const sockaddr_un address = base::socketAddress(mPath);
  if (::fchmod(fd.get(), 0600) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(error, format("cannot bind %s: %s", mPath.c_str(), errorText(errno).c_str()));
  }
  if (::lstat(mPath.c_str(), &status) != 0 || ::listen(fd.get(), kBacklog) != 0) {
    const int saved = errno;
    ::unlink(mPath.c_str());
    return fail(error, format("cannot listen on %s: %s", mPath.c_str(), errorText(saved).c_str()));
  }
  if ((status.st_mode & 077) != 0) ::chmod(mPath.c_str(), 0600);
  mListener->listenFd = std::move(fd);
  mListener->socketInode = status.st_ino;
  return true;
}

std::unique_ptr<DebugEndpoint> DebugEndpoint::start(std::string* error) {
  return start(Options{}, error);
}

std::unique_ptr<DebugEndpoint> DebugEndpoint::start(const Options& options, std::string* error) {
  std::unique_ptr<DebugEndpoint> endpoint(new DebugEndpoint());
  Listener& listener = *endpoint->mListener;
  listener.directory = options.directory.empty() ? endpoint::defaultDirectory() : options.directory;
  std::string reason;
  if (!endpoint::checkDirectory(listener.directory, true, &reason)) {
    fail(error, reason);
    return nullptr;
  }
  const std::optional<uint64_t> started = endpoint::processStartTime(::getpid());
  if (!started) {
    fail(error, "cannot read this process's start time from /proc");
    return nullptr;
  }
  endpoint->mPath = listener.directory + "/" + endpoint::socketName(::getpid(), *started);
  if (endpoint->mPath.size() > endpoint::maxSocketPath()) {
    fail(error, format("socket path too long (%zu bytes, at most %zu): %s", endpoint->mPath.size(),
                       endpoint::maxSocketPath(), endpoint->mPath.c_str()));
    return nullptr;
  }
  if (!endpoint->bindSocket(error)) return nullptr;

  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(error, format("cannot make a pipe: %s", errorText(errno).c_str()));
    return nullptr;
  }
  listener.wakeRead.reset(wake[0]);
  listener.wakeWrite.reset(wake[1]);
  endpoint->mSessions = std::make_shared<SessionState>();
  endpoint->mSessions->notes = options.notes;
  try {
    listener.thread = std::thread([raw = endpoint.get()] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    fail(error, std::string("cannot start the accepting thread: ") + e.what());
    endpoint->stop();
    return nullptr;
  }
  return endpoint;
}

void DebugEndpoint::recreateSocketIfRemoved() {
  struct stat status {};
  if (::lstat(mPath.c_str(), &status) == 0) return;
  if (errno != ENOENT) return;
  std::string reason;
  if (!endpoint::checkDirectory(mListener->directory, true, &reason) || !bindSocket(&reason)) {
    // Logged once while the reason stays the same: this is looked at once
    // a second, for as long as the directory cannot be used.
    if (reason != mListener->recreateFailure) {
      logError("DebugEndpoint", "cannot make the removed socket again: %s", reason.c_str());
      mListener->recreateFailure = reason;
    }
    return;
  }
  mListener->recreateFailure.clear();
  logWarning("DebugEndpoint", "made the removed socket %s again", mPath.c_str());
}

// The accepting thread: accepts, checks the peer, hands off. Never runs a
// command and never waits for a client.
void DebugEndpoint::acceptLoop() {
  const uid_t self = ::geteuid();
  auto lastCheck = std::chrono::steady_clock::now();
  SessionState& sessions = *mSessions;
  while (!sessions.stopping.load()) {
    pollfd entries[2] = {{mListener->listenFd.get(), POLLIN, 0},
                         {mListener->wakeRead.get(), POLLIN, 0}};
    const int ready = ::poll(entries, 2, kSocketCheckMs);
    if (sessions.stopping.load()) break;
    // Once a second, busy or not.
    if (std::chrono::steady_clock::now() - lastCheck >= std::chrono::milliseconds(kSocketCheckMs)) {
      recreateSocketIfRemoved();
      lastCheck = std::chrono::steady_clock::now();
    }
    if (ready <= 0 || (entries[0].revents & POLLIN) == 0) continue;
    UniqueFd fd(::accept4(mListener->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // Out of descriptors or memory: let the pending connection wait
      // rather than spin on it.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    const auto accepted = std::chrono::steady_clock::now();

    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        size != sizeof(peer)) {
      logError("DebugEndpoint", "refused a connection: no peer credentials");
      continue;
    }
    if (peer.uid != self && peer.uid != 0) {
      logError("DebugEndpoint", "refused a connection from pid %d uid %u",
               static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
      sendErrorNow(fd.get(), "permission denied: only the process's own user or root is served");
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(sessions.lock);
      if (sessions.active >= kMaxSessions) {
        sendErrorNow(fd.get(),
                     "busy: " + std::to_string(kMaxSessions) + " requests are being served");
        continue;
      }
      ++sessions.active;
    }
    try {
      std::thread(runSession, mSessions, fd.get(), accepted).detach();
      static_cast<void>(fd.release());  // the session's now
    } catch (const std::system_error&) {
      sendErrorNow(fd.get(), "busy: no thread to serve the request");
      std::lock_guard<std::mutex> lock(sessions.lock);
      --sessions.active;
    }
  }
}

void DebugEndpoint::stop() {
  if (mStopped) return;
  mStopped = true;
  Listener& listener = *mListener;
  if (!mSessions) {
    // start() failed after the bind.
    if (listener.listenFd.valid()) ::unlink(mPath.c_str());
    listener.listenFd.reset();
    return;
  }
  std::set<std::shared_ptr<Channel>> channels = stopSessions(*mSessions);
  if (listener.wakeWrite.valid()) {
    const char wake = 'x';
    while (::write(listener.wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
    }
  }
  if (listener.thread.joinable()) listener.thread.join();
  struct stat status {};
  if (::lstat(mPath.c_str(), &status) == 0 && status.st_ino == listener.socketInode) {
    ::unlink(mPath.c_str());
  }
  listener.listenFd.reset();
  sealStopped(channels);
  channels.clear();
  {
    std::unique_lock<std::mutex> lock(mSessions->lock);
    mSessions->idle.wait_for(lock, kStopGrace, [this] { return mSessions->active == 0; });
  }
  listener.wakeRead.reset();
  listener.wakeWrite.reset();
}

DebugEndpoint::~DebugEndpoint() {
  try {
    stop();
  } catch (...) {
  }
}

}  // namespace orbcam::debug
