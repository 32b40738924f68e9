// Copyright (c) 2026 The orbcam-debug Authors.
//
// The ULog logging service of the camera stack, as this library uses it: the
// switches that gate every record, the logger that receives records, and the
// guard that reports timeouts to registered finalizers.
//
// The switches are plain globals, read afresh for every record. They are
// meant to be set at start-up (or by a test while no other thread logs); a
// change takes effect at the next record.

#ifndef ORBCAM_ULOG_ULOG_H_
#define ORBCAM_ULOG_ULOG_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace VIVez {
namespace Utils {
namespace ULog {

// The level of a record.
enum DetailsType : uint32_t {
  DETAILS_ERROR = 1,
  DETAILS_WARNING = 2,
  DETAILS_INFO = 3,
  DETAILS_DEBUG = 4,
  DETAILS_DEBUG_MORE = 5,
  DETAILS_VERBOSE = 6,
};

// Bits of ULogger::sMode.
inline constexpr uint32_t kModeAndroidLog = 0x1;  // the Android log sink
inline constexpr uint32_t kModeULog = 0xA;        // either bit: the ULog sink

class ULogger {
 public:
  // Sink switches; see kModeAndroidLog and kModeULog.
  static uint32_t sMode;
  // A record of level L is emitted only while L <= sDetailsLevel (unsigned).
  static uint32_t sDetailsLevel;
  // A record of level 3 or more from module M is emitted only if
  // (sNormalDetailsMask & M) >= 0x100000 and has a bit within 0xFF000.
  static uint32_t sNormalDetailsMask;
  // The logger that receives ULog records. Valid while the ULog sink is on.
  static ULogger* sULogger;

  virtual ~ULogger();
  // Writes buffered records out. The host logger is unbuffered.
  virtual void flush();
  // A short name of the logger, for diagnostics.
  virtual const char* name() const;
  // Receives one record: `text` is NUL-terminated and `length` bytes long
  // (without the terminator). Called from several threads at once.
  virtual void write(uint32_t moduleId, const char* tag, DetailsType level, const char* text,
                     size_t length);
};

class ULogGuard {
 public:
  // What a guard reports when it times out.
  struct Status {
    uint32_t moduleId;
    const char* tag;
    const char* guardName;  // may be null
    uint32_t elapsedMs;
  };

  // Receives the timeouts of every guard.
  class IFinalizer {
   public:
    // Called on the thread that detected the timeout; may be called on
    // several threads at once.
    virtual void onTimeout(const Status& status) = 0;
    virtual ~IFinalizer();
  };

  // Keeps a shared reference to `finalizer` until the process exits.
  // Thread-safe.
  static void registerFinalizer(std::shared_ptr<IFinalizer> finalizer);

  // Host only: reports a guard timeout with `status` to every registered
  // finalizer, in registration order, on the calling thread. No lock is held
  // while a finalizer runs; an exception of a finalizer passes to the caller.
  static void reportTimeout(const Status& status);

  // Host only: the number of finalizers registered so far.
  static size_t finalizerCount();
};

}  // namespace ULog
}  // namespace Utils
}  // namespace VIVez

#endif  // ORBCAM_ULOG_ULOG_H_
