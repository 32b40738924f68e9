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
constexpr const char* kLogOwner = "DebugEndpoint";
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
  const int fd = aboveStandard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  explicit Channel(int fd) : mWriter(fd, FdPrinter::kStallBudget) {}

  void line(const char* text, size_t size) {
    if (size > wire::kMaxLineSize) size = wire::kMaxLineSize;
    std::string note;
    {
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
      note = mWriter.takeDropNote();
    }
    logDropNote(kLogOwner, note);
  }

  // Writes `record` unless sealed; false when it was not written.
  bool record(const std::string& record) {
    std::string note;
    bool written = false;
    {
      std::lock_guard<std::mutex> lock(mLock);
      if (mSealed) return false;
      written = writeLocked(record);
      note = mWriter.takeDropNote();
    }
    logDropNote(kLogOwner, note);
    return written;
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
    std::string note;
    {
      std::lock_guard<std::mutex> lock(mLock);
      sealLocked(flags, mayWait);
      note = mWriter.takeDropNote();
    }
    logDropNote(kLogOwner, note);
  }

  // Whether the reply is over: sealed, or its client gone.
  bool ended() {
    std::lock_guard<std::mutex> lock(mLock);
    return mSealed || peerGoneLocked();
  }

  // Ends the reply with an error record instead.
  void sealWithError(const std::string& reason) {
    std::string note;
    {
      std::lock_guard<std::mutex> lock(mLock);
      if (mSealed) return;
      const std::string record = wire::encodeRecord(wire::kRecordError, reason);
      mWriter.write(record.data(), record.size());
      note = mWriter.takeDropNote();
      closeLocked();
    }
    logDropNote(kLogOwner, note);
  }

 private:
  void sealLocked(uint8_t flags, bool mayWait) {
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

// What the endpoint shares with its sessions, which may outlive it.
struct DebugEndpoint::Core {
  std::atomic<bool> stopping{false};
  // The state below is guarded by lock.
  std::mutex lock;
  std::condition_variable idle;
  int active = 0;     // session threads started, not ended
  int receiving = 0;  // of them, those still reading their request
  int serving = 0;    // commands holding one of the kMaxSessions places
  int printers = 0;   // session printers not yet released by the last worker
  std::set<std::shared_ptr<Channel>> channels;  // replies being written
  std::vector<std::thread::id> ended;           // session threads to join
  // Why the socket could not be made again at the last look; the accepting
  // thread's alone.
  std::string recreateFailure;
};

namespace {

using Core = DebugEndpoint::Core;

// The printer of one remote command: each line becomes a record of the
// reply. Releasing its last reference tells the session that no debuggee
// can print any more. Cancelled once the endpoint stops or the reply has
// ended (sealed, or its client gone), so that no further debuggee of the
// command starts. Thread-safe, as Channel is.
class SessionPrinter final : public VIVez::IPrinter, public VIVez::ICancellable {
 public:
  SessionPrinter(std::shared_ptr<Channel> channel, std::shared_ptr<Core> core)
      : mChannel(std::move(channel)), mCore(std::move(core)) {
    std::lock_guard<std::mutex> lock(mCore->lock);
    ++mCore->printers;
  }
  ~SessionPrinter() override {
    mChannel->printerReleased();
    std::lock_guard<std::mutex> lock(mCore->lock);
    --mCore->printers;
    mCore->idle.notify_all();
  }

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

  bool cancelled() const override { return mCore->stopping.load() || mChannel->ended(); }

 private:
  const std::shared_ptr<Channel> mChannel;
  const std::shared_ptr<Core> mCore;
};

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

// A command that only prints the help: it runs no debuggee and starts no
// worker, so it needs no place.
bool onlyHelp(const wire::Request& request) {
  return !request.words.empty() && request.words[0] == "--help";
}

size_t moduleGroups(const wire::Request& request) {
  return static_cast<size_t>(std::count(request.words.begin(), request.words.end(), "--module"));
}

void runCommand(const std::shared_ptr<Core>& core, const std::shared_ptr<Channel>& channel,
                const wire::Request& request) {
  try {
    auto printer = std::make_shared<SessionPrinter>(channel, core);
    VIVez::IDebuggeeManager::get()->debug(std::move(printer), request.words);
  } catch (const std::exception& e) {
    channel->sealWithError(std::string("the command failed: ") + e.what());
    return;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request.waitMs);
  const bool released = channel->waitReleased(deadline);
  channel->seal(
      released ? 0 : (core->stopping.load() ? wire::kFinalStopped : wire::kFinalStillRunning),
      true);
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

// Serves the connection `fd` (the session's own) on the session's thread:
// reads its request, then serves a listing or a help at once, and a command
// once it has one of the places.
void serveSession(const std::shared_ptr<Core>& core, int fd,
                  std::chrono::steady_clock::time_point accepted) {
  // The connection is closed on every way out until the channel owns it.
  std::unique_ptr<int, void (*)(int*)> owned(&fd, [](int* own) { ::close(*own); });
  wire::Request request;
  const bool whole = readRequest(
      fd, *core, accepted + std::chrono::milliseconds(wire::kRequestDeadlineMs), &request);
  {
    std::lock_guard<std::mutex> lock(core->lock);
    --core->receiving;
  }
  if (!whole) return;
  const bool needsPlace = request.kind == wire::RequestKind::kCommand && !onlyHelp(request);
  if (needsPlace && moduleGroups(request) > DebugEndpoint::kMaxModuleGroups) {
    sendErrorNow(fd, "bad request: more than " + std::to_string(DebugEndpoint::kMaxModuleGroups) +
                         " --module groups");
    return;
  }
  auto channel = std::make_shared<Channel>(fd);
  static_cast<void>(owned.release());
  bool stopping = false;
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(core->lock);
    stopping = core->stopping.load();
    busy = needsPlace && core->serving >= DebugEndpoint::kMaxSessions;
    if (!stopping && !busy) {
      if (needsPlace) ++core->serving;
      core->channels.insert(channel);
    }
  }
  // Answered after the lock: the error's write may wait for the client.
  if (stopping) {
    channel->sealWithError("the endpoint is stopping");
    return;
  }
  if (busy) {
    channel->sealWithError("busy: " + std::to_string(DebugEndpoint::kMaxSessions) +
                           " requests are being served");
    return;
  }
  if (request.kind == wire::RequestKind::kListing) {
    runListing(channel);
  } else {
    runCommand(core, channel, request);
  }
  std::lock_guard<std::mutex> lock(core->lock);
  core->channels.erase(channel);
  if (needsPlace) --core->serving;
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
  try {
    core->ended.push_back(std::this_thread::get_id());
  } catch (...) {
    // Not joined then: left to end by itself.
  }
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

namespace {

// The path of `name` inside the directory open as `directoryFd`, through
// the descriptor: what it names is that directory wherever it is now, never
// one looked up again by its path.
std::string inDirectory(int directoryFd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(directoryFd) + "/" + name;
}

// The path of the directory open as `fd`, for messages.
std::string pathOf(int fd) {
  char path[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : link;
}

// Checks every directory above the one open as `fd`: none may be writable
// by group or others without the sticky bit, since whoever can write one
// can move the directory below it away and put another in its place.
bool checkAncestors(int fd, const std::string& directory, std::string* error) {
  int current = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  struct stat here {};
  if (current < 0 || ::fstat(current, &here) != 0) {
    if (current >= 0) ::close(current);
    *error = format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str());
    return false;
  }
  while (true) {
    const int parent = aboveStandard(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (parent < 0 || ::fstat(parent, &above) != 0) {
      *error = format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str());
      if (parent >= 0) ::close(parent);
      ::close(current);
      return false;
    }
    ::close(current);
    current = parent;
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) break;  // the root
    if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (above.st_mode & S_ISVTX) == 0) {
      *error = format("refusing %s: %s above it is writable by others and not sticky (mode %04o)",
                      directory.c_str(), pathOf(parent).c_str(),
                      static_cast<unsigned>(above.st_mode & 07777));
      ::close(current);
      return false;
    }
    here = above;
  }
  ::close(current);
  return true;
}

}  // namespace

int DebugEndpoint::openDirectory(const std::string& directory, bool create, std::string* error) {
  const auto refuse = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return -1;
  };
  bool made = false;
  if (create && ::mkdir(directory.c_str(), 0700) == 0) {
    made = true;
  } else if (create && errno != EEXIST) {
    return refuse(format("cannot make %s: %s", directory.c_str(), errorText(errno).c_str()));
  }
  // What is checked is what is opened; everything later goes through the
  // descriptor.
  const int fd = aboveStandard(
      ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) {
    const int saved = errno;
    struct stat status {};
    if (::lstat(directory.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      return refuse(format("refusing %s: it is a symbolic link", directory.c_str()));
    }
    if (saved == ENOTDIR) return refuse(format("refusing %s: not a directory", directory.c_str()));
    return refuse(format("cannot use %s: %s", directory.c_str(), errorText(saved).c_str()));
  }
  struct stat status {};
  std::string reason;
  if (::fstat(fd, &status) != 0) {
    reason = format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str());
  } else if (status.st_uid != ::geteuid()) {
    reason = format("refusing %s: owned by uid %u, not by uid %u", directory.c_str(),
                    static_cast<unsigned>(status.st_uid), static_cast<unsigned>(::geteuid()));
  } else if (made && ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0700) != 0) {
    // The umask took bits of the mode it was made with.
    reason = format("cannot make %s owner-only: %s", directory.c_str(), errorText(errno).c_str());
  } else if (!made && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = format("refusing %s: writable by others (mode %04o)", directory.c_str(),
                    static_cast<unsigned>(status.st_mode & 07777));
  } else {
    checkAncestors(fd, directory, &reason);
  }
  if (!reason.empty()) {
    ::close(fd);
    return refuse(reason);
  }
  return fd;
}

bool DebugEndpoint::checkDirectory(const std::string& directory, bool create, std::string* error) {
  const int fd = openDirectory(directory, create, error);
  if (fd < 0) return false;
  ::close(fd);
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
  const std::string through = inDirectory(mDirectoryFd, mName);
  struct stat status {};
  if (::fstatat(mDirectoryFd, mName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      *error = format("refusing %s: it exists and is not a socket", mPath.c_str());
      return false;
    }
    if (socketIsLive(through)) {
      *error = format("refusing %s: another endpoint serves on it", mPath.c_str());
      return false;
    }
    ::unlinkat(mDirectoryFd, mName.c_str(), 0);
    logWarning(kLogOwner, "removed the stale socket %s", mPath.c_str());
  }

  const int fd = aboveStandard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    *error = format("cannot make a socket: %s", errorText(errno).c_str());
    return false;
  }
  // The socket's own mode becomes the file's at bind, less the umask: it is
  // never reachable by others, and is made 0600 right after.
  const sockaddr_un address = socketAddress(through);
  if (::fchmod(fd, 0600) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int saved = errno;
    ::close(fd);
    *error = format("cannot bind %s: %s", mPath.c_str(), errorText(saved).c_str());
    return false;
  }
  if (::fstatat(mDirectoryFd, mName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      ((status.st_mode & 07777) != 0600 && ::fchmodat(mDirectoryFd, mName.c_str(), 0600, 0) != 0) ||
      ::listen(fd, kBacklog) != 0) {
    const int saved = errno;
    ::unlinkat(mDirectoryFd, mName.c_str(), 0);
    ::close(fd);
    *error = format("cannot listen on %s: %s", mPath.c_str(), errorText(saved).c_str());
    return false;
  }
  if (mListenFd >= 0) ::close(mListenFd);
  mListenFd = fd;
  mSocketDevice = status.st_dev;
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
  endpoint->mDirectoryFd = openDirectory(endpoint->mDirectory, true, &reason);
  if (endpoint->mDirectoryFd < 0) {
    fail(error, reason);
    return nullptr;
  }
  const std::optional<uint64_t> started = processStartTime(::getpid());
  if (!started) {
    fail(error, "cannot read this process's start time from /proc");
    return nullptr;
  }
  endpoint->mName = socketName(::getpid(), *started);
  endpoint->mPath = endpoint->mDirectory + "/" + endpoint->mName;
  if (endpoint->mPath.size() > maxSocketPath()) {
    fail(error, format("socket path too long (%zu bytes, at most %zu): %s", endpoint->mPath.size(),
                       maxSocketPath(), endpoint->mPath.c_str()));
    return nullptr;
  }
  if (!endpoint->bindSocket(&reason)) {
    fail(error, reason);
    return nullptr;
  }

  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(error, format("cannot make a pipe: %s", errorText(errno).c_str()));
    endpoint->stop();
    return nullptr;
  }
  endpoint->mWakeRead = aboveStandard(wake[0]);
  endpoint->mWakeWrite = aboveStandard(wake[1]);
  // Kept to accept and refuse a client when the process is out of
  // descriptors.
  endpoint->mReserveFd = aboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (endpoint->mWakeRead < 0 || endpoint->mWakeWrite < 0 || endpoint->mReserveFd < 0) {
    fail(error, format("cannot make a pipe: %s", errorText(errno).c_str()));
    endpoint->stop();
    return nullptr;
  }
  endpoint->mCore = std::make_shared<Core>();
  try {
    endpoint->mAcceptThread = std::thread([raw = endpoint.get()] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    fail(error, std::string("cannot start the accepting thread: ") + e.what());
    endpoint->stop();
    return nullptr;
  }
  return endpoint;
}

// Makes the socket again when the file at its path is not the one bound:
// removed, replaced by another file, or its directory moved away or
// replaced. Each replacement is logged once, and a failure once while its
// reason stays the same: this is looked at once a second.
void DebugEndpoint::keepSocket() {
  struct stat atPath {};
  struct stat held {};
  const bool sameDirectory = ::lstat(mDirectory.c_str(), &atPath) == 0 &&
                             ::fstat(mDirectoryFd, &held) == 0 && atPath.st_dev == held.st_dev &&
                             atPath.st_ino == held.st_ino;
  struct stat socket {};
  const bool present =
      sameDirectory && ::fstatat(mDirectoryFd, mName.c_str(), &socket, AT_SYMLINK_NOFOLLOW) == 0;
  if (present && socket.st_dev == mSocketDevice && socket.st_ino == mSocketInode) return;

  const char* what = !sameDirectory ? "its directory was removed or replaced"
                     : !present     ? "it was removed"
                                    : "it was replaced by another file";
  std::string reason;
  bool made = false;
  if (!sameDirectory) {
    const int fd = openDirectory(mDirectory, true, &reason);
    if (fd >= 0) {
      ::close(mDirectoryFd);
      mDirectoryFd = fd;
    }
  } else if (present && !S_ISSOCK(socket.st_mode)) {
    // Only this user or root can write the directory.
    if (::unlinkat(mDirectoryFd, mName.c_str(), 0) != 0) {
      reason = format("cannot remove %s: %s", mPath.c_str(), errorText(errno).c_str());
    }
  }
  if (reason.empty()) made = bindSocket(&reason);
  if (!made) {
    if (reason != mCore->recreateFailure) {
      logError(kLogOwner, "cannot make the socket %s again (%s): %s", mPath.c_str(), what,
               reason.c_str());
      mCore->recreateFailure = reason;
    }
    return;
  }
  mCore->recreateFailure.clear();
  logWarning(kLogOwner, "made the socket %s again: %s", mPath.c_str(), what);
}

// Refusals of other users, logged at a bounded rate: at most
// kRefusalLines lines in each second, and then one line with the count of
// those not logged.
class RefusalLog {
 public:
  void refused(const ucred& peer) {
    rollOver();
    if (mLogged < kRefusalLines) {
      ++mLogged;
      logError(kLogOwner, "refused a connection from pid %d uid %u", static_cast<int>(peer.pid),
               static_cast<unsigned>(peer.uid));
    } else {
      ++mUnlogged;
    }
  }
  // Ends the second when it is over; run at least once a second.
  void rollOver() {
    const auto now = std::chrono::steady_clock::now();
    if (now - mStart < std::chrono::seconds(1)) return;
    if (mUnlogged > 0) {
      logError(kLogOwner, "refused %llu more connections of other users",
               static_cast<unsigned long long>(mUnlogged));
    }
    mStart = now;
    mLogged = 0;
    mUnlogged = 0;
  }

 private:
  static constexpr int kRefusalLines = 5;
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
  int mLogged = 0;
  uint64_t mUnlogged = 0;
};

// Joins the session threads that have ended. The accepting thread's, and
// stop()'s once that thread is joined.
void DebugEndpoint::joinEndedSessions() {
  std::vector<std::thread::id> ended;
  {
    std::lock_guard<std::mutex> lock(mCore->lock);
    ended.swap(mCore->ended);
  }
  for (const std::thread::id id : ended) {
    const auto session = mSessions.find(id);
    if (session == mSessions.end()) continue;
    session->second.join();
    mSessions.erase(session);
  }
}

// Out of descriptors: the reserve is given up to accept the waiting
// client, which is told busy, and taken again.
void DebugEndpoint::refuseWithReserve() {
  if (mReserveFd < 0) {
    // Another thread took the reserve's place; let the client wait rather
    // than spin on it.
    mReserveFd = aboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (mReserveFd < 0) std::this_thread::sleep_for(kPollSlice);
    return;
  }
  ::close(mReserveFd);
  const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    sendErrorNow(fd, "busy: the process is out of descriptors");
    ::close(fd);
  }
  mReserveFd = aboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// The accepting thread: accepts, checks the peer, hands off. Never runs a
// command and never waits for a client.
void DebugEndpoint::acceptLoop() {
  const uid_t self = ::geteuid();
  auto lastCheck = std::chrono::steady_clock::now();
  RefusalLog refusals;
  while (!mCore->stopping.load()) {
    joinEndedSessions();
    pollfd entries[2] = {{mListenFd, POLLIN, 0}, {mWakeRead, POLLIN, 0}};
    const int ready = ::poll(entries, 2, kSocketCheckMs);
    if (mCore->stopping.load()) break;
    if ((entries[1].revents & POLLIN) != 0) {
      char drained[64];
      while (::read(mWakeRead, drained, sizeof(drained)) > 0) {
      }
    }
    // Once a second, busy or not.
    if (std::chrono::steady_clock::now() - lastCheck >= std::chrono::milliseconds(kSocketCheckMs)) {
      keepSocket();
      refusals.rollOver();
      lastCheck = std::chrono::steady_clock::now();
    }
    if (ready <= 0 || (entries[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        refuseWithReserve();
      } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        // Out of memory: let the pending connection wait rather than spin
        // on it.
        std::this_thread::sleep_for(kPollSlice);
      }
      continue;
    }
    fd = aboveStandard(fd);
    if (fd < 0) continue;
    const auto accepted = std::chrono::steady_clock::now();

    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) {
      logError(kLogOwner, "refused a connection: no peer credentials");
      ::close(fd);
      continue;
    }
    if (peer.uid != self && peer.uid != 0) {
      refusals.refused(peer);
      sendErrorNow(fd, "permission denied: only the process's own user or root is served");
      ::close(fd);
      continue;
    }
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(mCore->lock);
      busy = mCore->receiving >= kMaxReceiving;
      if (!busy) {
        ++mCore->active;
        ++mCore->receiving;
      }
    }
    if (busy) {
      sendErrorNow(fd, "busy: " + std::to_string(kMaxReceiving) +
                           " connections are sending their requests");
      ::close(fd);
      continue;
    }
    try {
      std::thread session(sessionThread, mCore, fd, accepted);
      const std::thread::id id = session.get_id();
      try {
        mSessions.emplace(id, std::move(session));
      } catch (...) {
        session.detach();
      }
    } catch (const std::system_error&) {
      sendErrorNow(fd, "busy: no thread to serve the request");
      ::close(fd);
      std::lock_guard<std::mutex> lock(mCore->lock);
      --mCore->active;
      --mCore->receiving;
    }
  }
}

void DebugEndpoint::stop() {
  if (mStopped) return;
  mStopped = true;
  if (!mCore) {
    // start() failed after the bind.
    if (mListenFd >= 0) {
      ::unlinkat(mDirectoryFd, mName.c_str(), 0);
      ::close(mListenFd);
    }
    if (mDirectoryFd >= 0) ::close(mDirectoryFd);
    mListenFd = mDirectoryFd = -1;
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
  // Only the file this endpoint bound, wherever its directory is now.
  struct stat status {};
  if (::fstatat(mDirectoryFd, mName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == mSocketDevice && status.st_ino == mSocketInode) {
    ::unlinkat(mDirectoryFd, mName.c_str(), 0);
  }
  if (mListenFd >= 0) ::close(mListenFd);
  if (mDirectoryFd >= 0) ::close(mDirectoryFd);
  mListenFd = mDirectoryFd = -1;
  for (const auto& channel : channels) channel->seal(wire::kFinalStopped, false);
  channels.clear();
  // The sessions end, and the workers of their commands release the
  // printers, within the grace; what ends is joined, so that nothing of a
  // session is left running when the process exits after stop().
  {
    std::unique_lock<std::mutex> lock(mCore->lock);
    mCore->idle.wait_for(lock, kStopGrace,
                         [this] { return mCore->active == 0 && mCore->printers == 0; });
  }
  joinEndedSessions();
  for (auto& session : mSessions) session.second.detach();  // a debuggee hangs
  mSessions.clear();
  if (mWakeRead >= 0) ::close(mWakeRead);
  if (mWakeWrite >= 0) ::close(mWakeWrite);
  if (mReserveFd >= 0) ::close(mReserveFd);
  mWakeRead = mWakeWrite = mReserveFd = -1;
}

DebugEndpoint::~DebugEndpoint() {
  try {
    stop();
  } catch (...) {
  }
}

}  // namespace orbcam::debug
