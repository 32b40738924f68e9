// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug interfaces of the camera stack.
//
// A camera module makes its internal state available for diagnosis by
// implementing IDebuggee and attaching it to the process-wide manager:
//
//   class StreamManagerDebuggee : public VIVez::IDebuggee {
//    public:
//     std::string debuggeeName() const override {
//       return "VIVez::v3::IAppStreamManager";
//     }
//     void debug(VIVez::IPrinter* printer,
//                const std::vector<std::string>& options) override {
//       if (printer == nullptr) return;
//       printer->printFormatLine("streams: %d", streamCount());
//     }
//   };
//
//   auto debuggee = std::make_shared<StreamManagerDebuggee>();
//   std::shared_ptr<VIVez::IDebuggeeCookie> cookie =
//       VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
//   // Keep `cookie` (and `debuggee`) for as long as the module is to be
//   // debuggable; dropping the last reference to the cookie detaches it.
//
// Whoever wants the modules' state printed supplies an IPrinter and calls
// IDebuggeeManager::debug() with a list of options.
//
// Thread safety: every operation of IDebuggeeManager may be called from any
// thread at any time without external synchronization. IDebuggee::debug() and
// the IPrinter operations are called by the library from several threads at
// once and must be thread-safe.

#ifndef ORBCAM_DEBUG_IDEBUGGEEMANAGER_H_
#define ORBCAM_DEBUG_IDEBUGGEEMANAGER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#if defined(ORBCAM_DEBUG_BUILDING)
#define ORBCAM_DEBUG_EXPORT __attribute__((visibility("default")))
#else
#define ORBCAM_DEBUG_EXPORT
#endif

namespace VIVez {

// How long a debug command waits for each debuggee before it reports the
// debuggee as timed out and moves on.
inline constexpr std::chrono::milliseconds kDebuggeeWait{500};

// A sink for lines of text.
//
// A printer handed to IDebuggeeManager::debug() is called from the thread
// that issued the command and from the command's worker threads at the same
// time, without serialization: implementations must accept concurrent calls.
// A printer may outlive the debug command it was handed to, for as long as a
// debuggee that overran its time limit still runs.
class ORBCAM_DEBUG_EXPORT IPrinter {
 public:
  // Writes one line of text. `text` is NUL-terminated and never null.
  virtual void printLine(const char* text) = 0;

  // Formats its arguments by the printf rules and writes the result as one
  // line. `format` is never null.
  virtual void printFormatLine(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;

  // Defined in the library, as ICancellable's is (see there).
  virtual ~IPrinter();
};

// What a printer may also implement, for a debug command whose output can
// stop being wanted (its reader has left, its server is stopping): the
// command asks cancelled() before each debuggee it would start, and once it
// returns true starts none; what already runs goes on. The command still
// ends with its "---" line.
//
// cancelled() is called on the thread that issued the command, with no lock
// of the library held, while other threads may print: it must be quick and
// thread-safe.
class ORBCAM_DEBUG_EXPORT ICancellable {
 public:
  // Defined in the library, so that its type information is the library's
  // alone: the debug command finds the interface with a dynamic_cast on a
  // printer made in another shared object, which a C++ library that
  // compares type information by address resolves only then.
  virtual ~ICancellable();
  virtual bool cancelled() const = 0;
};

// A module's debuggable object.
class ORBCAM_DEBUG_EXPORT IDebuggee {
 public:
  virtual ~IDebuggee() = default;

  // The module name under which the debuggee attaches. It must be one of the
  // names of the module catalogue (the rows of "--help"); attach() refuses
  // any other. Asked once, at attach time; the manager keeps a copy.
  virtual std::string debuggeeName() const = 0;

  // Prints the module's state through `printer`, steered by `options`.
  //
  // Called on a worker thread of the manager, never on the thread that
  // issued the debug command, and possibly on several threads at once. The
  // caller waits at most kDebuggeeWait; a debuggee that takes longer is reported as
  // timed out and left running. `printer` is valid for the duration of the
  // call and may be null, in which case nothing may be printed.
  //
  // REQUIRES: does not block for long, and takes no lock that the issuer of a
  // debug command may hold. It may attach, detach, release cookies and issue
  // debug commands of its own.
  virtual void debug(IPrinter* printer, const std::vector<std::string>& options) = 0;
};

// The handle of one attachment. Releasing the last reference to it detaches
// its debuggee. Cookies may be released on any thread.
class ORBCAM_DEBUG_EXPORT IDebuggeeCookie {
 public:
  virtual ~IDebuggeeCookie() = default;
};

// The process-wide registry of debuggees and the entry point of debug
// commands. There is exactly one, reached through get().
//
// The manager holds only weak references to debuggees and cookies: the
// module's own references keep an attachment alive, and no unregister call
// is needed.
class ORBCAM_DEBUG_EXPORT IDebuggeeManager {
 public:
  virtual ~IDebuggeeManager() = default;

  // Creates the manager's timeout dump and registers it with the ULog guard.
  // Run by the library's one-time start-up; modules do not call it.
  virtual void init() = 0;

  // Attaches `debuggee` with `priority` (-1, 0 or 1; higher runs first).
  // Returns the cookie of the attachment, or an empty reference when the
  // attach is refused (null debuggee, name outside the catalogue, priority
  // out of range); the reason is logged as an error. The same debuggee may
  // be attached several times; each attach has its own cookie.
  // Thread-safe. Throws std::bad_alloc when memory is exhausted.
  virtual std::shared_ptr<IDebuggeeCookie> attach(std::shared_ptr<IDebuggee> debuggee,
                                                  int32_t priority) = 0;

  // Detaches the attachment of `cookie` at once, while the caller still
  // holds the cookie; releasing it later does nothing more. Does nothing if
  // the cookie is already detached, or if it was not returned by attach().
  // An empty reference is logged as an error. Thread-safe.
  virtual void detach(std::shared_ptr<IDebuggeeCookie> cookie) = 0;

  // Returns a copy of the set of debug process names: the built-in names
  // and those of the property "persist.vendor.camera.debug.processnames",
  // read once when the library was loaded. Thread-safe.
  virtual std::set<std::string> getDebugProcessNames() const = 0;

  // Runs a debug command into `printer`:
  //   no options                        every attached debuggee
  //   --qxr X                           every debuggee (dump engine)
  //   --pname P --qxr X                 every debuggee, if P is a debug
  //                                     process name
  //   --help                            the help text and module usages
  //   --module M [sub-options]...       the debuggees named M, with the
  //                                     sub-options; the group may repeat
  // Each debuggee runs on a worker thread of its own, behind a banner and a
  // header, and is waited for at most kDebuggeeWait. The command ends with the
  // line "---"; a debuggee that overran may print after it. A null
  // `printer` prints nothing. A printer that is also an ICancellable can
  // stop the command between debuggees.
  //
  // May be called from any thread, also from inside IDebuggee::debug().
  // Throws std::system_error when a worker thread cannot be created (its
  // code the errno in std::generic_category(), e.g. EAGAIN, and its text
  // "cannot start a worker thread: <strerror>", under every standard
  // library), and std::bad_alloc when memory is exhausted; nothing else.
  virtual void debug(std::shared_ptr<IPrinter> printer,
                     const std::vector<std::string>& options) = 0;

  // The process-wide manager, never null, the same on every call. The first
  // call runs the library's one-time start-up (the timeout dump and the
  // built-in debuggee "debug"); an exception of that start-up passes to the
  // caller, and the next call retries it. Thread-safe; after the start-up it
  // takes no lock.
  static IDebuggeeManager* get();
};

}  // namespace VIVez

// The library's start-up routine, run once per process on the process-wide
// manager by get(): initializes `manager` and attaches the built-in debuggee
// "debug" at priority -1. Returns false for a null manager or when the
// start-up failed with a standard exception (logged as a warning).
// REQUIRES: not called on two threads at once.
ORBCAM_DEBUG_EXPORT bool initializeDefaultDebuggee(VIVez::IDebuggeeManager* manager);

namespace VIVez {

// One attachment, as listAttachedDebuggees() reports it.
struct AttachedDebuggee {
  int32_t priority = 0;       // -1, 0 or 1
  std::string name;           // the module name it attached under
  int64_t attachSeconds = 0;  // the attach time, realtime clock
  int64_t attachNanoseconds = 0;
};

// The live attachments of the process-wide manager, in the order a debug
// command runs them: priority 1, then 0, then -1, each in attach order.
// Read-only: runs no debuggee and changes nothing. The registry's lock is
// held only while its entries are copied. Runs the library's one-time
// start-up as get() does. Thread-safe; throws std::bad_alloc when memory is
// exhausted.
ORBCAM_DEBUG_EXPORT std::vector<AttachedDebuggee> listAttachedDebuggees();

}  // namespace VIVez

#endif  // ORBCAM_DEBUG_IDEBUGGEEMANAGER_H_
