// Copyright (c) 2026 The orbcam-debug Authors.
//
// The library's private declarations: the process-wide manager with its
// registry of attachments, and the tables the debug command reads. Not
// installed; module code uses orbcam/debug/IDebuggeeManager.h only.

#ifndef ORBCAM_UTILS_DEBUG_DEBUGGEEMANAGERIMPL_H_
#define ORBCAM_UTILS_DEBUG_DEBUGGEEMANAGERIMPL_H_

#include <orbcam/debug/IDebuggeeManager.h>
#include <ulog/ULog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VIVez {

// The value buffer of the process names property, terminator included.
inline constexpr size_t kProcessNamesValueSize = 92;
inline constexpr const char* kProcessNamesProperty = "persist.vendor.camera.debug.processnames";

// The module catalogue: module name to usage text, in ascending byte order of
// the names. Built on first use; read-only afterwards, so it is safe to read
// from any number of threads.
const std::map<std::string, std::string>& getDebuggableMap();

// Whether `name` is a module name of the catalogue: the whole name, byte for
// byte. Safe from any thread.
bool isCatalogued(const std::string& name);

// The help text of the debug command, without the module usages.
const std::string& getDebugHelpText();

// Adds the names of a process names property value to `names`: the value is
// split at blanks (0x20) alone, nothing is trimmed, a leading blank or two
// blanks in a row give the empty name, and one trailing blank adds nothing.
void splitDebugProcessNames(const char* value, std::set<std::string>* names);

// Writes the library's log lines for one guard timeout: every attached
// debuggee runs into a printer of the guard's module id and tag.
class TimeoutDump final : public Utils::ULog::ULogGuard::IFinalizer {
 public:
  void onTimeout(const Utils::ULog::ULogGuard::Status& status) override;
  ~TimeoutDump() override;
};

class DebuggeeManagerImpl final : public IDebuggeeManager {
 public:
  class Cookie;

  // One attachment as the registry and its snapshots see it.
  struct CookieEntry {
    std::string name;              // copied from debuggeeName() at attach
    std::weak_ptr<Cookie> cookie;  // the attachment's handle
  };
  // A doubly linked list, so that each Cookie can keep the position of its
  // own entry while other entries come and go.
  using CookieList = std::list<CookieEntry>;

  class Cookie final : public IDebuggeeCookie {
   public:
    // Reads the realtime clock as the attach time.
    Cookie(int32_t priority, std::weak_ptr<IDebuggee> debuggee);
    // Detaches from the process-wide manager, if still attached. Lets no
    // exception escape.
    ~Cookie() override;

    int64_t attachSeconds() const { return mAttachSeconds; }
    int64_t attachNanoseconds() const { return mAttachNanoseconds; }
    int32_t priority() const { return mPriority; }
    std::shared_ptr<IDebuggee> debuggee() const { return mDebuggee.lock(); }

   private:
    friend class DebuggeeManagerImpl;

    int64_t mAttachSeconds;
    int64_t mAttachNanoseconds;
    int32_t mPriority;
    // Guarded by the manager's lock. Empty until the entry is inserted; the
    // list's end once the entry is removed.
    std::optional<CookieList::iterator> mPosition;
    std::weak_ptr<IDebuggee> mDebuggee;
  };

  // Runs at library load: fills the debug process names.
  DebuggeeManagerImpl();
  ~DebuggeeManagerImpl() override;

  DebuggeeManagerImpl(const DebuggeeManagerImpl&) = delete;
  DebuggeeManagerImpl& operator=(const DebuggeeManagerImpl&) = delete;

  void init() override;
  std::shared_ptr<IDebuggeeCookie> attach(std::shared_ptr<IDebuggee> debuggee,
                                          int32_t priority) override;
  void detach(std::shared_ptr<IDebuggeeCookie> cookie) override;
  std::set<std::string> getDebugProcessNames() const override;
  void debug(std::shared_ptr<IPrinter> printer, const std::vector<std::string>& options) override;

  // A snapshot of all attachments: priority 1 first, then 0, then -1, each
  // in attach order. Taken under the lock; the caller owns it.
  CookieList getCookieList();

  // Removes the entry of `cookie`, if it is still there.
  void detach(Cookie* cookie);

  // Runs the live entries of `snapshot` named `moduleName` (all entries when
  // null), each on a worker thread of its own behind a banner and a header,
  // waiting at most kDebuggeeWait for each. Removes dead entries from
  // the snapshot. Throws std::system_error when a thread cannot be created.
  static void invokeDebuggees(const std::shared_ptr<IPrinter>& printer, CookieList& snapshot,
                              const std::vector<std::string>& options,
                              const std::string* moduleName);

  // Closes the registry: logs the manager's destruction, releases the timeout
  // dump and empties the lists; from then on attach returns an empty cookie,
  // detach does nothing and snapshots are empty. Run by the destructor, and
  // for the process-wide manager, which is never destroyed, at the point of
  // static destruction where it would be. Call once.
  void close();

  // The timeout dump that init() made last, for tests.
  std::shared_ptr<TimeoutDump> timeoutDump() const { return mTimeoutDump; }

  // The process-wide manager, behind the start-up guard: the library's
  // one-time start-up runs before it is first handed out.
  static DebuggeeManagerImpl& startedInstance();

  // The process-wide manager, without the start-up: for tests of the
  // start-up itself.
  static DebuggeeManagerImpl& unstartedInstance();

 private:
  // REQUIRES: mLock held.
  CookieList* getCookieListLocked(int32_t priority);

  // The state below is protected by mLock.
  std::mutex mLock;
  CookieList mCookieList1;   // priority 1
  CookieList mCookieList0;   // priority 0
  CookieList mCookieListM1;  // priority -1
  // Set by close(): from then on the lists stay empty.
  bool mClosed = false;

  // Set by init(), which the one-time start-up runs; not guarded.
  std::shared_ptr<TimeoutDump> mTimeoutDump;
};

}  // namespace VIVez

#endif  // ORBCAM_UTILS_DEBUG_DEBUGGEEMANAGERIMPL_H_
