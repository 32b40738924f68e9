// Copyright (c) 2026 The orbcam-debug Authors.
//
// A kit for testing a module's debuggee without the camera server: a printer
// that records lines for assertions, a helper that runs a debuggee the way a
// debug command does, and a check that attach() would accept a module name.
//
//   auto printer = std::make_shared<orbcam::debug::testing::RecordingPrinter>();
//   auto result = orbcam::debug::testing::runDebuggee(myDebuggee, printer, {"--pool", "video"});
//   EXPECT_FALSE(result.overran);
//   EXPECT_EQ(printer->lines(), std::vector<std::string>{"pool video: 7 of 10 buffers in use"});
//   EXPECT_TRUE(orbcam::debug::testing::isCatalogued(myDebuggee->debuggeeName()));
//
// Header-only (C++17). RecordingPrinter and runDebuggee need nothing but the
// debug interfaces; isCatalogued calls the library (link liborbcam_debug).

#ifndef ORBCAM_DEBUG_TESTING_DEBUGGEETESTKIT_H_
#define ORBCAM_DEBUG_TESTING_DEBUGGEETESTKIT_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orbcam {
namespace debug {
namespace testing {

// Records every line it is given, in the order the calls arrived. Each
// printLine or printFormatLine call is one line; embedded line breaks stay in
// it. Thread-safe, like every printer a debug command uses.
class RecordingPrinter : public VIVez::IPrinter {
 public:
  void printLine(const char* text) override { record(text != nullptr ? text : ""); }

  void printFormatLine(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&line[0], line.size() + 1, format, again);
    va_end(again);
    record(std::move(line));
  }

  // A copy of the lines so far.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
  }

  // The lines so far, each followed by '\n'.
  std::string text() const {
    std::string all;
    for (const std::string& line : lines()) all += line + "\n";
    return all;
  }

 private:
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(std::move(line));
  }

  mutable std::mutex mMutex;
  std::vector<std::string> mLines;  // guarded by mMutex
};

// What runDebuggee saw.
struct DebuggeeRun {
  // debug() did not return within the limit; it goes on running on its
  // worker thread, which keeps the debuggee, the printer and the options.
  bool overran = false;
  // What debug() threw within the limit, if anything (a debug command
  // discards it).
  std::exception_ptr exception;
};

// The time a debug command waits for each debuggee.
inline constexpr std::chrono::milliseconds kDebugCommandWait = VIVez::kDebuggeeWait;

// Runs `debuggee->debug(printer, options)` as a debug command does: on a new
// thread of its own, holding shared references to the debuggee, the printer
// and a copy of the options, and waits at most `limit` for it. Prints no
// banner or header. A null printer is passed on as null.
//
// REQUIRES: `debuggee` is not null.
inline DebuggeeRun runDebuggee(const std::shared_ptr<VIVez::IDebuggee>& debuggee,
                               const std::shared_ptr<VIVez::IPrinter>& printer,
                               const std::vector<std::string>& options,
                               std::chrono::milliseconds limit = kDebugCommandWait) {
  auto sharedOptions = std::make_shared<const std::vector<std::string>>(options);
  std::packaged_task<void()> task(
      [debuggee = debuggee, printer = printer, sharedOptions]() mutable {
        // The references go when debug() ends, on the worker thread.
        const auto heldDebuggee = std::move(debuggee);
        const auto heldPrinter = std::move(printer);
        const auto heldOptions = std::move(sharedOptions);
        heldDebuggee->debug(heldPrinter.get(), *heldOptions);
      });
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  DebuggeeRun run;
  if (done.wait_for(limit) == std::future_status::timeout) {
    run.overran = true;
    return run;
  }
  try {
    done.get();
  } catch (...) {
    run.exception = std::current_exception();
  }
  return run;
}

// Whether attach() accepts a debuggee named `name`: whether `name` is in the
// module catalogue (the rows of "--help"). The catalogue is closed, so a
// module whose name is not in it is never debuggable; test this beside the
// debuggee's own tests.
//
// Asks the library itself: attaches a probe debuggee of that name (it prints
// nothing) at priority 0 and detaches it at once. A refused name is logged as
// an error, as every refused attach is. A debug command running at the same
// time may show the probe's empty frame.
inline bool isCatalogued(const std::string& name) {
  class Probe final : public VIVez::IDebuggee {
   public:
    explicit Probe(std::string probeName) : mName(std::move(probeName)) {}
    std::string debuggeeName() const override { return mName; }
    void debug(VIVez::IPrinter*, const std::vector<std::string>&) override {}

   private:
    const std::string mName;
  };
  VIVez::IDebuggeeManager* manager = VIVez::IDebuggeeManager::get();
  const auto probe = std::make_shared<Probe>(name);  // kept until the detach
  std::shared_ptr<VIVez::IDebuggeeCookie> cookie = manager->attach(probe, 0);
  if (!cookie) return false;
  manager->detach(std::move(cookie));
  return true;
}

}  // namespace testing
}  // namespace debug
}  // namespace orbcam

#endif  // ORBCAM_DEBUG_TESTING_DEBUGGEETESTKIT_H_
