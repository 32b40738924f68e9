// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint: binds its socket, accepts and checks on the session
// threads (SessionThreads.h), which then serve the sessions (Session.cpp),
// and stops.

#include <fcntl.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointSocket.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "EndpointLog.h"
#include "Session.h"
#include "SocketDirectory.h"
#include "platform/base/Descriptors.h"
#include "platform/base/StringFormat.h"

namespace orbcam::debug {

namespace {

using base::format;
using base::UniqueFd;

constexpr const char* kLogOwner = "DebugEndpoint";
constexpr int kBacklog = 16;
// How often the thread that waits for connections looks for its socket
// file.
constexpr int kSocketCheckMs = 1000;
// How long the thread that waits for connections lets one wait when it is
// out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

void fail(std::string* error, const std::string& reason) {
  logError(kLogOwner, "%s", reason.c_str());
  if (error != nullptr) *error = reason;
}

// Refusals of other users, logged at a bounded rate: at most
// kRefusalLines lines in each second, and then one line with the count of
// those not logged.
class RefusalLog {
 public:
  // REQUIRES: rollOver() ran since the second was over (the accepting loop
  // runs it before each accept).
  void refused(const ucred& peer) {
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

}  // namespace

// The state of the accepting role, used only by the session thread that
// holds it, and by stop() once the role is given up; nothing of it is
// shared with sessions.
struct DebugEndpoint::Listener {
  std::string directory;
  UniqueFd directoryFd;  // the directory checked, in which the socket is bound
  std::string name;      // the socket's file name in it
  UniqueFd listenFd;
  // The file this endpoint bound.
  dev_t socketDevice{};
  ino_t socketInode{};
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  UniqueFd reserve;  // a spare descriptor, to refuse a client at the limit
  uid_t self = ::geteuid();
  RefusalLog refusals;
  std::chrono::steady_clock::time_point lastCheck = std::chrono::steady_clock::now();
  // Why the socket could not be made again at the last look.
  std::string recreateFailure;
};

DebugEndpoint::DebugEndpoint() : mListener(std::make_unique<Listener>()) {}

bool DebugEndpoint::bindSocket(std::string* error) {
  Listener& listener = *mListener;
  const int directory = listener.directoryFd.get();
  const std::string through = endpoint::pathInDirectory(directory, listener.name);
  struct stat status {};
  if (::fstatat(directory, listener.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      *error = format("refusing %s: it exists and is not a socket", mPath.c_str());
      return false;
    }
    if (base::socketIsLive(through)) {
      *error = format("refusing %s: another endpoint serves on it", mPath.c_str());
      return false;
    }
    ::unlinkat(directory, listener.name.c_str(), 0);
    logWarning(kLogOwner, "removed the stale socket %s", mPath.c_str());
  }

  UniqueFd fd(
      base::aboveStandard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  if (!fd.valid()) {
    *error = format("cannot make a socket: %s", errorText(errno).c_str());
    return false;
  }
  // The socket's own mode becomes the file's at bind, less the umask: it is
  // never reachable by others, and is made 0600 right after.
  const sockaddr_un address = base::socketAddress(through);
  if (::fchmod(fd.get(), 0600) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = format("cannot bind %s: %s", mPath.c_str(), errorText(errno).c_str());
    return false;
  }
  if (::fstatat(directory, listener.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      ((status.st_mode & 07777) != 0600 &&
       ::fchmodat(directory, listener.name.c_str(), 0600, 0) != 0) ||
      ::listen(fd.get(), kBacklog) != 0) {
    const int saved = errno;
    ::unlinkat(directory, listener.name.c_str(), 0);
    *error = format("cannot listen on %s: %s", mPath.c_str(), errorText(saved).c_str());
    return false;
  }
  listener.listenFd = std::move(fd);
  listener.socketDevice = status.st_dev;
  listener.socketInode = status.st_ino;
  return true;
}

std::unique_ptr<DebugEndpoint> DebugEndpoint::start(std::string* error) {
  return start(Options{}, error);
}

std::unique_ptr<DebugEndpoint> DebugEndpoint::start(const Options& options, std::string* error) {
  // On each failure below, the endpoint's destructor stops what was
  // started and removes a socket bound.
  std::unique_ptr<DebugEndpoint> endpoint(new DebugEndpoint());
  Listener& listener = *endpoint->mListener;
  listener.directory = options.directory.empty() ? endpoint::defaultDirectory() : options.directory;
  std::string reason;
  listener.directoryFd = endpoint::openDirectory(listener.directory, true, &reason);
  if (!listener.directoryFd.valid()) {
    fail(error, reason);
    return nullptr;
  }
  const std::optional<uint64_t> started = endpoint::processStartTime(::getpid());
  if (!started) {
    fail(error, "cannot read this process's start time from /proc");
    return nullptr;
  }
  listener.name = endpoint::socketName(::getpid(), *started);
  endpoint->mPath = listener.directory + "/" + listener.name;
  if (endpoint->mPath.size() > endpoint::maxSocketPath()) {
    fail(error, format("socket path too long (%zu bytes, at most %zu): %s", endpoint->mPath.size(),
                       endpoint::maxSocketPath(), endpoint->mPath.c_str()));
    return nullptr;
  }
  if (!endpoint->bindSocket(&reason)) {
    fail(error, reason);
    return nullptr;
  }

  int wake[2] = {};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(error, format("cannot make a pipe: %s", errorText(errno).c_str()));
    return nullptr;
  }
  listener.wakeRead.reset(base::aboveStandard(wake[0]));
  listener.wakeWrite.reset(base::aboveStandard(wake[1]));
  if (!listener.wakeRead.valid() || !listener.wakeWrite.valid()) {
    fail(error, format("cannot make a pipe: %s", errorText(errno).c_str()));
    return nullptr;
  }
  // Kept to accept and refuse a client when the process is out of
  // descriptors.
  listener.reserve.reset(base::aboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!listener.reserve.valid()) {
    fail(error, format("cannot keep a spare descriptor: %s", errorText(errno).c_str()));
    return nullptr;
  }
  endpoint->mSessions = std::make_shared<SessionState>();
  endpoint->mSessions->notes = options.notes;
  if (!endpoint->mSessions->flusher->start()) {
    fail(error, "cannot start the reply flusher's thread");
    return nullptr;
  }
  try {
    endpoint->mSessions->threads.start([raw = endpoint.get()](const std::function<bool()>& handOn) {
      return raw->acceptNext(handOn);
    });
  } catch (const std::system_error& e) {
    fail(error, std::string("cannot start a session thread: ") + e.what());
    return nullptr;
  }
  return endpoint;
}

// Makes the socket again when the file at its path is not the one bound:
// removed, replaced by another file, or its directory moved away or
// replaced. Each replacement is logged once, and a failure once while its
// reason stays the same: this is looked at once a second.
void DebugEndpoint::keepSocket() {
  Listener& listener = *mListener;
  struct stat atPath {};
  struct stat held {};
  const bool sameDirectory = ::lstat(listener.directory.c_str(), &atPath) == 0 &&
                             ::fstat(listener.directoryFd.get(), &held) == 0 &&
                             atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino;
  struct stat socket {};
  const bool present = sameDirectory && ::fstatat(listener.directoryFd.get(), listener.name.c_str(),
                                                  &socket, AT_SYMLINK_NOFOLLOW) == 0;
  if (present && socket.st_dev == listener.socketDevice && socket.st_ino == listener.socketInode) {
    return;
  }
  const char* what = !sameDirectory ? "its directory was removed or replaced"
                     : !present     ? "it was removed"
                                    : "it was replaced by another file";
  std::string reason;
  if (!sameDirectory) {
    UniqueFd directory = endpoint::openDirectory(listener.directory, true, &reason);
    if (directory.valid()) listener.directoryFd = std::move(directory);
  } else if (present && !S_ISSOCK(socket.st_mode) &&
             ::unlinkat(listener.directoryFd.get(), listener.name.c_str(), 0) != 0) {
    // Only this user or root can write the directory.
    reason = format("cannot remove %s: %s", mPath.c_str(), errorText(errno).c_str());
  }
  if (!reason.empty() || !bindSocket(&reason)) {
    if (reason != listener.recreateFailure) {
      logError(kLogOwner, "cannot make the socket %s again (%s): %s", mPath.c_str(), what,
               reason.c_str());
      listener.recreateFailure = reason;
    }
    return;
  }
  listener.recreateFailure.clear();
  logWarning(kLogOwner, "made the socket %s again: %s", mPath.c_str(), what);
}

// Out of descriptors: the reserve is given up to accept the waiting
// client, which is told busy, and taken again.
void DebugEndpoint::refuseWithReserve() {
  Listener& listener = *mListener;
  if (listener.reserve.valid()) {
    listener.reserve.reset();
    const UniqueFd fd(::accept4(listener.listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) sendErrorNow(fd.get(), "busy: the process is out of descriptors");
  }
  listener.reserve.reset(base::aboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  // Another thread took the reserve's place: let the client wait rather
  // than spin on it.
  if (!listener.reserve.valid()) std::this_thread::sleep_for(kAcceptBackoff);
}

// The accepting role, on the session thread that holds it: waits for a
// connection, checks the peer, counts it, hands the role on and returns the
// session that the same thread then serves. Never runs a command and never
// waits for a client while it holds the role.
std::function<void()> DebugEndpoint::acceptNext(const std::function<bool()>& handOn) {
  const std::shared_ptr<SessionState> state = mSessions;
  SessionState& sessions = *state;
  Listener& listener = *mListener;
  // Under load the next connection is often there already: after a
  // connection, look for the next before polling.
  bool look = true;
  while (!sessions.stopping.load()) {
    bool readable = false;
    if (!look) {
      pollfd entries[2] = {{listener.listenFd.get(), POLLIN, {}},
                           {listener.wakeRead.get(), POLLIN, {}}};
      ::poll(entries, std::size(entries), kSocketCheckMs);
      if (sessions.stopping.load()) break;
      readable = (entries[0].revents & POLLIN) != 0;
    }
    // Once a second, busy or not.
    if (std::chrono::steady_clock::now() - listener.lastCheck >=
        std::chrono::milliseconds(kSocketCheckMs)) {
      keepSocket();
      listener.refusals.rollOver();
      listener.lastCheck = std::chrono::steady_clock::now();
    }
    if (!look && !readable) continue;
    UniqueFd fd(
        base::aboveStandard(::accept4(listener.listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    look = fd.valid();
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE) {
        // At the limit accept fails whether or not a client waits: the
        // reserve is given up only for one that poll saw.
        if (readable) refuseWithReserve();
      } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        // Out of memory: let the pending connection wait rather than spin
        // on it.
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;
    }
    const auto accepted = std::chrono::steady_clock::now();

    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        size != sizeof(peer)) {
      logError(kLogOwner, "refused a connection: no peer credentials");
      continue;
    }
    if (peer.uid != listener.self && peer.uid != 0) {
      listener.refusals.refused(peer);
      sendErrorNow(fd.get(), "permission denied: only the process's own user or root is served");
      continue;
    }
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(sessions.lock);
      busy = sessions.receiving >= kMaxReceiving;
      if (!busy) {
        ++sessions.active;
        ++sessions.receiving;
      }
    }
    if (busy) {
      sendErrorNow(fd.get(), "busy: " + std::to_string(kMaxReceiving) +
                                 " connections are sending their requests");
      continue;
    }
    // Made before the role goes: from then on another thread may use the
    // listener, and stop() may end this endpoint.
    std::function<void()> session;
    try {
      session = [state, own = fd.get(), accepted] { runSession(state, own, accepted); };
    } catch (const std::exception&) {
      // Out of memory: `session` stays empty, and the client is told busy.
    }
    if (session && handOn()) {
      static_cast<void>(fd.release());  // the session's now
      return session;
    }
    sendErrorNow(fd.get(), "busy: no thread to serve the request");
    std::lock_guard<std::mutex> lock(sessions.lock);
    --sessions.active;
    --sessions.receiving;
  }
  return nullptr;
}

void DebugEndpoint::stop() {
  if (mStopped) return;
  mStopped = true;
  Listener& listener = *mListener;
  if (!mSessions) {
    // start() failed after the bind.
    if (listener.listenFd.valid()) ::unlinkat(listener.directoryFd.get(), listener.name.c_str(), 0);
    listener.listenFd.reset();
    listener.directoryFd.reset();
    return;
  }
  std::set<std::shared_ptr<Channel>> channels = stopSessions(*mSessions);
  if (listener.wakeWrite.valid()) {
    const char wake = 'x';
    while (::write(listener.wakeWrite.get(), &wake, sizeof(wake)) < 0 && errno == EINTR) {
    }
  }
  // The thread that holds the accepting role gives it up; no thread takes
  // it again, the idle ones end, and the others end after their session.
  mSessions->threads.stop();
  // Only the file this endpoint bound, wherever its directory is now.
  struct stat status {};
  if (::fstatat(listener.directoryFd.get(), listener.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      status.st_dev == listener.socketDevice && status.st_ino == listener.socketInode) {
    ::unlinkat(listener.directoryFd.get(), listener.name.c_str(), 0);
  }
  listener.listenFd.reset();
  listener.directoryFd.reset();
  sealStopped(channels);
  channels.clear();
  // The sessions end, and the workers of their commands release what they
  // print into, within the grace, so that nothing of a session still runs
  // when the process exits after stop(); a session held by a debuggee that
  // hangs is left to end by itself.
  waitSessionsIdle(*mSessions, kStopGrace);
  mSessions->flusher->stop();
  listener.wakeRead.reset();
  listener.wakeWrite.reset();
  listener.reserve.reset();
}

DebugEndpoint::~DebugEndpoint() {
  try {
    stop();
  } catch (...) {
  }
}

}  // namespace orbcam::debug
