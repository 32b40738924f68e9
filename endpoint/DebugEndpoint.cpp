// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint: the socket and its directory, the accepting thread,
// and the sessions that serve one request each.

#include <fcntl.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FdWriter.h"

namespace orbcam::debug {

static_assert(wire::kMaxLineSize == FdPrinter::kMaxLineSize, "one line limit for both printers");

namespace {

constexpr int kBacklog = 16;
// How often the accepting thread looks for its socket file, and how often a
// session looks for a client that went away.
constexpr int kSocketCheckMs = 1000;
constexpr std::chrono::milliseconds kPollSlice{100};

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* format, ...) {
  char text[1024] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

bool fail(std::string* error, const std::string& reason) {
  logError("DebugEndpoint", "%s", reason.c_str());
  if (error != nullptr) *error = reason;
  return false;
}

// Sends one error record without waiting: the socket is fresh, the record
// small.
void sendErrorNow(int fd, const std::string& reason) {
  const std::string record = wire::encodeRecord(wire::kRecordError, reason);
  ::send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether something accepts connections on the socket at `path`.
bool socketIsLive(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_un address = socketAddress(path);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const bool live = connected == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions

// The reply of one connection. Written by the session's thread and by every
// thread that prints into the command's printer, which may outlive the
// session; every member below is guarded by mLock.
class Channel {
 public:
  explicit Channel(int fd) : mWriter(fd, FdPrinter::kStallBudget, "DebugEndpoint") {}

  void line(const char* text, size_t size) {
    if (size > wire::kMaxLineSize) size = wire::kMaxLineSize;
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) {
      ++mLateLines;  // counted, never written
      return;
    }
    if (mWriter.dropping()) {
      ++mDropped;
      return;
    }
    mRecord.assign(1, static_cast<char>(wire::kRecordLine));
    wire::putU32(&mRecord, static_cast<uint32_t>(size));
    mRecord.append(text, size);
    writeLocked(mRecord);
    if (mRecord.capacity() > size_t{64} * 1024) std::string().swap(mRecord);
  }

  // Writes `record` unless sealed; false when it was not written.
  bool record(const std::string& record) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) return false;
    return writeLocked(record);
  }

  void printerReleased() {
    std::lock_guard<std::mutex> lock(mLock);
    mReleased = true;
    mChanged.notify_all();
  }

  // Waits until the printer is released or the channel sealed, at most
  // until `deadline`, and ends early when the client hangs up. Returns
  // whether the printer was released.
  bool waitReleased(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mLock);
    while (!mReleased && !mSealed) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      mChanged.wait_until(lock, std::min(deadline, now + kPollSlice));
      if (!mReleased && !mSealed && peerGoneLocked()) return false;
    }
    return mReleased;
  }

  // Writes the final record, with the count of dropped lines, and closes
  // the connection. Later lines are counted only.
  void seal(uint8_t flags, bool mayWait) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) return;
    if (!mWriter.dropping()) {
      const std::string final = wire::encodeFinal(flags, 0);
      mWriter.write(final.data(), final.size(), mayWait);
    } else {
      // The reply gave up on a reader that paused; if it has read again
      // since, it gets the rest of the record that was cut, which makes
      // that line whole, and the count of the lines that were dropped.
      if (!mTail.empty() && mWriter.writeNow(mTail.data(), mTail.size())) {
        mTail.clear();
        --mDropped;
      }
      if (mTail.empty()) {
        if (mDropped > 0) flags |= wire::kFinalDropped;
        const std::string final = wire::encodeFinal(flags, mDropped);
        mWriter.writeNow(final.data(), final.size());
      }
    }
    closeLocked();
  }

  // Ends the reply with an error record instead.
  void sealWithError(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) return;
    const std::string record = wire::encodeRecord(wire::kRecordError, reason);
    mWriter.write(record.data(), record.size());
    closeLocked();
  }

 private:
  // Writes one whole record; a record cut short when the reply starts
  // dropping keeps its rest in mTail. False when it was not written whole.
  bool writeLocked(const std::string& record) {
    size_t written = 0;
    if (mWriter.write(record.data(), record.size(), true, &written)) return true;
    ++mDropped;
    if (written > 0) mTail.assign(record, written, std::string::npos);
    return false;
  }

  void closeLocked() {
    mWriter.close();
    mSealed = true;
    mChanged.notify_all();
  }

  // Gone means closed: a client that only shut down its sending side
  // (POLLRDHUP alone) still reads the reply.
  bool peerGoneLocked() {
    if (mWriter.fd() < 0) return true;
    pollfd entry{mWriter.fd(), 0, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
  }

  std::mutex mLock;
  std::condition_variable mChanged;
  FdWriter mWriter;
  std::string mRecord;
  std::string mTail;  // the unwritten rest of the record the reply was cut in
  bool mSealed = false;
  bool mReleased = false;
  uint64_t mDropped = 0;
  uint64_t mLateLines = 0;
};

namespace {

// The printer of one remote command: each line becomes a record of the
// reply. Releasing its last reference tells the session that no debuggee
// can print any more. Thread-safe, as Channel is.
class SessionPrinter final : public VIVez::IPrinter {
 public:
  explicit SessionPrinter(std::shared_ptr<Channel> channel) : mChannel(std::move(channel)) {}
  ~SessionPrinter() override { mChannel->printerReleased(); }

  SessionPrinter(const SessionPrinter&) = delete;
  SessionPrinter& operator=(const SessionPrinter&) = delete;

  void printLine(const char* text) override {
    if (text == nullptr) text = "";
    mChannel->line(text, std::strlen(text));
  }

  void printFormatLine(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    formatLine(
        wire::kMaxLineSize, [this](const char* text, size_t size) { mChannel->line(text, size); },
        format, args);
    va_end(args);
  }

 private:
  const std::shared_ptr<Channel> mChannel;
};

}  // namespace

// What the endpoint shares with its sessions, which may outlive it.
struct DebugEndpoint::Core {
  std::atomic<bool> stopping{false};
  // Set before the accepting thread starts, read only after.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> notes;
  // The state below is guarded by lock.
  std::mutex lock;
  std::condition_variable idle;
  int active = 0;                               // sessions started, not ended
  std::set<std::shared_ptr<Channel>> channels;  // replies being written
  // Why the removed socket could not be made again at the last look; the
  // accepting thread's alone.
  std::string recreateFailure;
};

namespace {

using Core = DebugEndpoint::Core;

// Reads one request within the deadline. Returns false after answering
// (or dropping) a connection that sent none.
bool readRequest(int fd, Core& core, std::chrono::steady_clock::time_point deadline,
                 wire::Request* request) {
  std::vector<uint8_t> buffer;
  uint8_t chunk[4096];
  while (true) {
    if (core.stopping.load()) {
      sendErrorNow(fd, "the endpoint is stopping");
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      sendErrorNow(fd, "bad request: not complete within 2 s");
      return false;
    }
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice);
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(
        &entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const size_t room = wire::kMaxRequestSize + 1 - buffer.size();
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), room), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (!buffer.empty()) sendErrorNow(fd, "bad request: truncated");
      return false;
    }
    buffer.insert(buffer.end(), chunk, chunk + got);
    const wire::DecodeResult decoded = wire::decodeRequest(buffer.data(), buffer.size(), request);
    if (decoded.status == wire::DecodeStatus::kComplete) return true;
    if (decoded.status == wire::DecodeStatus::kInvalid) {
      sendErrorNow(fd, "bad request: " + decoded.error);
      return false;
    }
  }
}

void runCommand(Core& core, const std::shared_ptr<Channel>& channel, const wire::Request& request) {
  try {
    auto printer = std::make_shared<SessionPrinter>(channel);
    VIVez::IDebuggeeManager::get()->debug(std::move(printer), request.words);
    if (core.notes && request.version >= 2) {
      for (const std::string& note : core.notes(request.words)) {
        channel->record(wire::encodeRecord(wire::kRecordNote, note));
      }
    }
  } catch (const std::exception& e) {
    channel->sealWithError(std::string("the command failed: ") + e.what());
    return;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request.waitMs);
  const bool released = channel->waitReleased(deadline);
  channel->seal(
      released ? 0 : (core.stopping.load() ? wire::kFinalStopped : wire::kFinalStillRunning), true);
}

void runListing(const std::shared_ptr<Channel>& channel) {
  try {
    for (const VIVez::AttachedDebuggee& row : VIVez::listAttachedDebuggees()) {
      if (!channel->record(wire::encodeDebuggee(row.priority, row.attachSeconds,
                                                static_cast<uint32_t>(row.attachNanoseconds),
                                                row.name))) {
        break;
      }
    }
  } catch (const std::exception& e) {
    channel->sealWithError(std::string("the listing failed: ") + e.what());
    return;
  }
  channel->seal(0, true);
}

// Serves the connection `fd` (the session's own) on the session's thread.
void serveSession(const std::shared_ptr<Core>& core, int fd,
                  std::chrono::steady_clock::time_point accepted) {
  // The connection is closed on every way out until the channel owns it.
  std::unique_ptr<int, void (*)(int*)> owned(&fd, [](int* own) { ::close(*own); });
  wire::Request request;
  if (!readRequest(fd, *core, accepted + std::chrono::milliseconds(wire::kRequestDeadlineMs),
                   &request)) {
    return;
  }
  auto channel = std::make_shared<Channel>(fd);
  static_cast<void>(owned.release());
  {
    std::lock_guard<std::mutex> lock(core->lock);
    if (core->stopping.load()) {
      channel->sealWithError("the endpoint is stopping");
      return;
    }
    core->channels.insert(channel);
  }
  if (request.kind == wire::RequestKind::kListing) {
    runListing(channel);
  } else {
    runCommand(*core, channel, request);
  }
  std::lock_guard<std::mutex> lock(core->lock);
  core->channels.erase(channel);
}

void sessionThread(const std::shared_ptr<Core>& core, int fd,
                   std::chrono::steady_clock::time_point accepted) {
  try {
    serveSession(core, fd, accepted);
  } catch (...) {
    // Memory ran out; the channel closed the connection on its way out.
  }
  std::lock_guard<std::mutex> lock(core->lock);
  --core->active;
  core->idle.notify_all();
}

}  // namespace

// ---------------------------------------------------------------------------
// The socket and its directory

std::string DebugEndpoint::defaultDirectory() {
  const char* own = std::getenv("ORBCAM_DEBUG_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (own != nullptr && *own != '\0') return own;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/orbcam-debug";
  return "/tmp/orbcam-debug-" + std::to_string(::getuid());
}

bool DebugEndpoint::checkDirectory(const std::string& directory, bool create, std::string* error) {
  const auto refuse = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    if (errno != ENOENT || !create) {
      return refuse(format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str()));
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return refuse(format("cannot make %s: %s", directory.c_str(), errorText(errno).c_str()));
    }
    if (::lstat(directory.c_str(), &status) != 0) {
      return refuse(format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str()));
    }
  }
  return checkDirectoryOf(directory, ::geteuid(), error);
}

bool DebugEndpoint::checkDirectoryOf(const std::string& directory, uid_t owner,
                                     std::string* error) {
  const auto refuse = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    return refuse(format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str()));
  }
  if (S_ISLNK(status.st_mode)) {
    return refuse(format("refusing %s: it is a symbolic link", directory.c_str()));
  }
  if (!S_ISDIR(status.st_mode)) {
    return refuse(format("refusing %s: not a directory", directory.c_str()));
  }
  if (status.st_uid != owner) {
    return refuse(format("refusing %s: owned by uid %u, not by uid %u", directory.c_str(),
                         static_cast<unsigned>(status.st_uid), static_cast<unsigned>(owner)));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(format("refusing %s: writable by others (mode %04o)", directory.c_str(),
                         static_cast<unsigned>(status.st_mode & 07777)));
  }
  return true;
}

std::optional<uint64_t> DebugEndpoint::processStartTime(pid_t pid) {
  // The stat of the process's main thread, whose start time is the
  // process's: read from the kernel for every pid alike, also under
  // user-mode emulation, which makes up a process's own /proc/<pid>/stat.
  const std::string id = std::to_string(pid);
  std::ifstream in("/proc/" + id + "/task/" + id + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name, in parentheses, may hold blanks and parentheses of its own.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Fields 3 (the state) to 22 (the start time).
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return value;
}

std::string DebugEndpoint::socketName(pid_t pid, uint64_t startTime) {
  return std::to_string(pid) + "-" + std::to_string(startTime) + ".sock";
}

size_t DebugEndpoint::maxSocketPath() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

bool DebugEndpoint::bindSocket(std::string* error) {
  struct stat status {};
  if (::lstat(mPath.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      return fail(error, format("refusing %s: it exists and is not a socket", mPath.c_str()));
    }
    if (socketIsLive(mPath)) {
      return fail(error, format("refusing %s: another endpoint serves on it", mPath.c_str()));
    }
    ::unlink(mPath.c_str());
    logWarning("DebugEndpoint", "removed the stale socket %s", mPath.c_str());
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, format("cannot make a socket: %s", errorText(errno).c_str()));
  // The socket's own mode becomes the file's at bind: it is never reachable
  // by others, whatever the umask.
  const sockaddr_un address = socketAddress(mPath);
  if (::fchmod(fd, 0600) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(error, format("cannot bind %s: %s", mPath.c_str(), errorText(saved).c_str()));
  }
  if (::lstat(mPath.c_str(), &status) != 0 || ::listen(fd, kBacklog) != 0) {
    const int saved = errno;
    ::unlink(mPath.c_str());
    ::close(fd);
    return fail(error, format("cannot listen on %s: %s", mPath.c_str(), errorText(saved).c_str()));
  }
  if ((status.st_mode & 077) != 0) ::chmod(mPath.c_str(), 0600);
  if (mListenFd >= 0) ::close(mListenFd);
  mListenFd = fd;
  mSocketInode = status.st_ino;
  return true;
}

std::unique_ptr<DebugEndpoint> DebugEndpoint::start(std::string* error) {
  return start(Options{}, error);
}

std::unique_ptr<DebugEndpoint> DebugEndpoint::start(const Options& options, std::string* error) {
  std::unique_ptr<DebugEndpoint> endpoint(new DebugEndpoint());
  endpoint->mDirectory = options.directory.empty() ? defaultDirectory() : options.directory;
  std::string reason;
  if (!checkDirectory(endpoint->mDirectory, true, &reason)) {
    fail(error, reason);
    return nullptr;
  }
  const std::optional<uint64_t> started = processStartTime(::getpid());
  if (!started) {
    fail(error, "cannot read this process's start time from /proc");
    return nullptr;
  }
  endpoint->mPath = endpoint->mDirectory + "/" + socketName(::getpid(), *started);
  if (endpoint->mPath.size() > maxSocketPath()) {
    fail(error, format("socket path too long (%zu bytes, at most %zu): %s", endpoint->mPath.size(),
                       maxSocketPath(), endpoint->mPath.c_str()));
    return nullptr;
  }
  if (!endpoint->bindSocket(error)) return nullptr;

  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(error, format("cannot make a pipe: %s", errorText(errno).c_str()));
    return nullptr;
  }
  endpoint->mWakeRead = wake[0];
  endpoint->mWakeWrite = wake[1];
  endpoint->mCore = std::make_shared<Core>();
  endpoint->mCore->notes = options.notes;
  try {
    endpoint->mAcceptThread = std::thread([raw = endpoint.get()] { raw->acceptLoop(); });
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
  if (!checkDirectory(mDirectory, true, &reason) || !bindSocket(&reason)) {
    // Logged once while the reason stays the same: this is looked at once
    // a second, for as long as the directory cannot be used.
    if (reason != mCore->recreateFailure) {
      logError("DebugEndpoint", "cannot make the removed socket again: %s", reason.c_str());
      mCore->recreateFailure = reason;
    }
    return;
  }
  mCore->recreateFailure.clear();
  logWarning("DebugEndpoint", "made the removed socket %s again", mPath.c_str());
}

// The accepting thread: accepts, checks the peer, hands off. Never runs a
// command and never waits for a client.
void DebugEndpoint::acceptLoop() {
  const uid_t self = ::geteuid();
  auto lastCheck = std::chrono::steady_clock::now();
  while (!mCore->stopping.load()) {
    pollfd entries[2] = {{mListenFd, POLLIN, 0}, {mWakeRead, POLLIN, 0}};
    const int ready = ::poll(entries, 2, kSocketCheckMs);
    if (mCore->stopping.load()) break;
    // Once a second, busy or not.
    if (std::chrono::steady_clock::now() - lastCheck >= std::chrono::milliseconds(kSocketCheckMs)) {
      recreateSocketIfRemoved();
      lastCheck = std::chrono::steady_clock::now();
    }
    if (ready <= 0 || (entries[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: let the pending connection wait
      // rather than spin on it.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        std::this_thread::sleep_for(kPollSlice);
      continue;
    }
    const auto accepted = std::chrono::steady_clock::now();

    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) {
      logError("DebugEndpoint", "refused a connection: no peer credentials");
      ::close(fd);
      continue;
    }
    if (peer.uid != self && peer.uid != 0) {
      logError("DebugEndpoint", "refused a connection from pid %d uid %u",
               static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
      sendErrorNow(fd, "permission denied: only the process's own user or root is served");
      ::close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mCore->lock);
      if (mCore->active >= kMaxSessions) {
        sendErrorNow(fd, "busy: " + std::to_string(kMaxSessions) + " requests are being served");
        ::close(fd);
        continue;
      }
      ++mCore->active;
    }
    try {
      std::thread(sessionThread, mCore, fd, accepted).detach();
    } catch (const std::system_error&) {
      sendErrorNow(fd, "busy: no thread to serve the request");
      ::close(fd);
      std::lock_guard<std::mutex> lock(mCore->lock);
      --mCore->active;
    }
  }
}

void DebugEndpoint::stop() {
  if (mStopped) return;
  mStopped = true;
  if (!mCore) {
    // start() failed after the bind.
    if (mListenFd >= 0) {
      ::unlink(mPath.c_str());
      ::close(mListenFd);
    }
    mListenFd = -1;
    return;
  }
  std::set<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard<std::mutex> lock(mCore->lock);
    mCore->stopping.store(true);
    channels = mCore->channels;
  }
  if (mWakeWrite >= 0) {
    const char wake = 'x';
    while (::write(mWakeWrite, &wake, 1) < 0 && errno == EINTR) {
    }
  }
  if (mAcceptThread.joinable()) mAcceptThread.join();
  struct stat status {};
  if (::lstat(mPath.c_str(), &status) == 0 && status.st_ino == mSocketInode) {
    ::unlink(mPath.c_str());
  }
  if (mListenFd >= 0) ::close(mListenFd);
  mListenFd = -1;
  for (const auto& channel : channels) channel->seal(wire::kFinalStopped, false);
  channels.clear();
  {
    std::unique_lock<std::mutex> lock(mCore->lock);
    mCore->idle.wait_for(lock, kStopGrace, [this] { return mCore->active == 0; });
  }
  if (mWakeRead >= 0) ::close(mWakeRead);
  if (mWakeWrite >= 0) ::close(mWakeWrite);
  mWakeRead = mWakeWrite = -1;
}

DebugEndpoint::~DebugEndpoint() {
  try {
    stop();
  } catch (...) {
  }
}

}  // namespace orbcam::debug
