// Copyright (c) 2026 The orbcam-debug Authors.
//
// Fakes shared by the tests: a scripted debuggee, and captures of both log
// sinks with scoped ULog switches (the recording printer comes from the
// module developers' test kit).

#ifndef ORBCAM_TESTS_TESTSUPPORT_H_
#define ORBCAM_TESTS_TESTSUPPORT_H_

#include <host/Host.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <orbcam/debug/testing/DebuggeeTestKit.h>
#include <ulog/ULog.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace orbcam::testing {

// The banner line in front of each debuggee's output.
inline constexpr const char* kBanner =
    "\n################################################################################";

// `lines` with each header's attach time replaced by "<time>".
inline std::vector<std::string> maskAttachTimes(const std::vector<std::string>& lines) {
  static const std::regex time(R"(^## \d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d \()");
  std::vector<std::string> out;
  for (const std::string& line : lines)
    out.push_back(std::regex_replace(line, time, "## <time> ("));
  return out;
}

// The module developers' recording printer serves the tests too.
using RecordingPrinter = ::orbcam::debug::testing::RecordingPrinter;

// A debuggee whose name and debug() are given by the test.
class FakeDebuggee : public VIVez::IDebuggee {
 public:
  using Body = std::function<void(VIVez::IPrinter*, const std::vector<std::string>&)>;

  explicit FakeDebuggee(std::string name, Body body = {})
      : mName(std::move(name)), mBody(std::move(body)) {}

  std::string debuggeeName() const override { return mName; }

  void debug(VIVez::IPrinter* printer, const std::vector<std::string>& options) override {
    if (mBody) mBody(printer, options);
  }

 private:
  const std::string mName;
  const Body mBody;
};

// One line of either log sink.
struct LogLine {
  int androidPriority = 0;  // Android log lines
  uint32_t moduleId = 0;    // ULog records
  uint32_t level = 0;       // ULog records
  size_t length = 0;        // ULog records: the length argument
  std::string tag;
  std::string text;
};

// Sets the ULog switches for its lifetime and captures both sinks: the
// Android log through the stand-in's hook and ULog through a logger of its
// own. Construct only while no other thread logs.
class ScopedLogCapture {
 public:
  ScopedLogCapture(uint32_t mode, uint32_t detailsLevel, uint32_t normalDetailsMask)
      : mSavedMode(Switches::sMode),
        mSavedLevel(Switches::sDetailsLevel),
        mSavedMask(Switches::sNormalDetailsMask),
        mSavedLogger(Switches::sULogger) {
    Switches::sMode = mode;
    Switches::sDetailsLevel = detailsLevel;
    Switches::sNormalDetailsMask = normalDetailsMask;
    Switches::sULogger = &mLogger;
    orbcam::host::setAndroidLogHook(
        [this](int priority, const std::string& tag, const std::string& text) {
          LogLine line;
          line.androidPriority = priority;
          line.tag = tag;
          line.text = text;
          std::lock_guard<std::mutex> lock(mMutex);
          mAndroid.push_back(std::move(line));
        });
  }

  ~ScopedLogCapture() {
    orbcam::host::setAndroidLogHook({});
    Switches::sULogger = mSavedLogger;
    Switches::sMode = mSavedMode;
    Switches::sDetailsLevel = mSavedLevel;
    Switches::sNormalDetailsMask = mSavedMask;
  }

  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogLine> android() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAndroid;
  }
  std::vector<LogLine> ulog() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mULog;
  }
  std::vector<std::string> androidTexts() const {
    std::vector<std::string> texts;
    for (const LogLine& line : android()) texts.push_back(line.text);
    return texts;
  }
  std::vector<std::string> ulogTexts() const {
    std::vector<std::string> texts;
    for (const LogLine& line : ulog()) texts.push_back(line.text);
    return texts;
  }

  // Both sinks on, every level and every module id let through.
  static constexpr uint32_t kAllModes = 0xB;
  static constexpr uint32_t kAllLevels = 6;
  static constexpr uint32_t kAllModules = 0xFFFFFFFF;

 private:
  using Switches = VIVez::Utils::ULog::ULogger;

  class CapturingLogger : public VIVez::Utils::ULog::ULogger {
   public:
    explicit CapturingLogger(ScopedLogCapture* owner) : mOwner(owner) {}
    void write(uint32_t moduleId, const char* tag, VIVez::Utils::ULog::DetailsType level,
               const char* text, size_t length) override {
      LogLine line;
      line.moduleId = moduleId;
      line.level = level;
      line.length = length;
      line.tag = tag;
      line.text = text;
      std::lock_guard<std::mutex> lock(mOwner->mMutex);
      mOwner->mULog.push_back(std::move(line));
    }

   private:
    ScopedLogCapture* mOwner;
  };

  const uint32_t mSavedMode;
  const uint32_t mSavedLevel;
  const uint32_t mSavedMask;
  VIVez::Utils::ULog::ULogger* const mSavedLogger;
  mutable std::mutex mMutex;
  std::vector<LogLine> mAndroid;
  std::vector<LogLine> mULog;
  CapturingLogger mLogger{this};
};

// A gate that debuggees wait at until the test opens it. Thread-safe.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mWaiting;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mOpen; });
  }
  // Whether `count` debuggees wait at it (or have waited) within `patience`.
  bool waitForWaiters(int count, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, patience, [&] { return mWaiting >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mWaiting = 0;
  bool mOpen = false;
};

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_TESTSUPPORT_H_
