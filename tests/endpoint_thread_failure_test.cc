// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint when a session's thread cannot be started:
// pthread_create is replaced in this binary (ThreadCreationFailure.h) so
// that it fails when armed. The connection is answered and closed, its
// place is given back, and connections are still accepted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "LeftBehind.h"
#include "TempDirectory.h"
#include "TestSupport.h"
#include "ThreadCreationFailure.h"
#include "WireClient.h"

namespace {

using orbcam::debug::DebugEndpoint;
using orbcam::testing::commandRequest;
using orbcam::testing::connectToSocket;
using orbcam::testing::entriesOf;
using orbcam::testing::FakeDebuggee;
using orbcam::testing::Gate;
using orbcam::testing::gThreadCreationsBeforeFailure;
using orbcam::testing::openDescriptors;
using orbcam::testing::readWireReply;
using orbcam::testing::sendAllBytes;
using orbcam::testing::TempDirectory;
using orbcam::testing::WireReply;

constexpr std::chrono::milliseconds kPatience{30000};
constexpr const char* kModule = "VIVez::IIonDeviceProvider";

TEST(EndpointThreadFailureTest, ASessionWithoutAThreadGivesItsPlaceBackAndFourAreServedAfter) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  const auto gate = std::make_shared<Gate>();
  auto debuggee = std::make_shared<FakeDebuggee>(
      kModule, [gate](VIVez::IPrinter* printer, const auto& options) {
        if (!options.empty()) gate->wait();
        printer->printLine("served");
      });
  auto cookie = VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
  ASSERT_TRUE(cookie);
  const std::string path = endpoint->socketPath();
  // No session has run yet, so no session thread is idle: the thread that
  // accepts the next connection starts one to wait for the one after.
  const size_t descriptors = openDescriptors();

  // More failures than there are places, and than connections may be
  // sending at once: each one's room comes back.
  static_assert(DebugEndpoint::kMaxReceiving >= DebugEndpoint::kMaxSessions);
  for (int i = 0; i <= DebugEndpoint::kMaxReceiving; ++i) {
    SCOPED_TRACE(i);
    // The next thread made in this process is the one that would take over
    // the wait for connections once this one is accepted; without it the
    // thread that accepted answers busy and goes on waiting.
    gThreadCreationsBeforeFailure = 0;
    const int fd = connectToSocket(path);
    ASSERT_GE(fd, 0);
    sendAllBytes(fd, commandRequest({"--module", kModule}));
    const WireReply reply = readWireReply(fd, kPatience);
    gThreadCreationsBeforeFailure = -1;
    ::close(fd);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(*reply.error, "busy: no thread to serve the request");
    EXPECT_TRUE(reply.closed) << "the connection is closed after the refusal";
  }
  EXPECT_EQ(openDescriptors(), descriptors) << "a refused connection's descriptor is left open";

  // Every place is free again: as many commands as there are places at once.
  std::vector<int> held;
  for (int i = 0; i < DebugEndpoint::kMaxSessions; ++i) {
    held.push_back(connectToSocket(path));
    ASSERT_GE(held.back(), 0);
    sendAllBytes(held.back(), commandRequest({"--module", kModule, "--hold"}, 30000));
  }
  EXPECT_TRUE(gate->waitForWaiters(DebugEndpoint::kMaxSessions));
  // One more command than that is still busy (a help or a listing would
  // take no place).
  {
    const int fd = connectToSocket(path);
    ASSERT_GE(fd, 0);
    sendAllBytes(fd, commandRequest({"--module", kModule}));
    const WireReply busy = readWireReply(fd, kPatience);
    ::close(fd);
    ASSERT_TRUE(busy.error);
    EXPECT_EQ(*busy.error, "busy: 4 requests are being served");
    EXPECT_TRUE(busy.closed) << "a busy answer is the whole reply";
  }
  gate->open();
  for (const int fd : held) {
    const WireReply reply = readWireReply(fd, kPatience);
    ::close(fd);
    ASSERT_TRUE(reply.finalFlags) << (reply.error ? *reply.error : "no final record");
    EXPECT_EQ(*reply.finalFlags, 0);
    EXPECT_THAT(reply.lines, ::testing::Contains(std::string("served")));
  }
  endpoint.reset();
}

TEST(EndpointThreadFailureTest, AStartWhoseThreadsCannotStartFailsWithTheReasonAndLeavesNoSocket) {
  struct Case {
    int callsBefore;
    const char* error;
  };
  // The reply flusher's thread starts first, then the first session thread.
  for (const Case& c : {Case{0, "cannot start the reply flusher's thread"},
                        Case{1, "cannot start a session thread: "}}) {
    SCOPED_TRACE(c.error);
    TempDirectory directory;
    ASSERT_FALSE(directory.path().empty());
    std::string error;
    gThreadCreationsBeforeFailure = c.callsBefore;
    auto endpoint = DebugEndpoint::start({directory.path()}, &error);
    gThreadCreationsBeforeFailure = -1;
    EXPECT_FALSE(endpoint);
    EXPECT_THAT(error, ::testing::StartsWith(c.error));
    EXPECT_THAT(entriesOf(directory.path()), ::testing::Optional(::testing::IsEmpty()))
        << "the socket of a failed start was left";
  }
}

TEST(EndpointThreadFailureTest, ACommandWhoseWorkerCannotStartIsAnsweredWithTheReason) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  auto debuggee = std::make_shared<FakeDebuggee>(
      kModule, [](VIVez::IPrinter* printer, const auto&) { printer->printLine("served"); });
  auto cookie = VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
  ASSERT_TRUE(cookie);
  // The thread that takes over the wait starts; the command's first worker
  // does not.
  gThreadCreationsBeforeFailure = 1;
  const int fd = connectToSocket(endpoint->socketPath());
  ASSERT_GE(fd, 0);
  sendAllBytes(fd, commandRequest({"--module", kModule}));
  const WireReply reply = readWireReply(fd, kPatience);
  gThreadCreationsBeforeFailure = -1;
  ::close(fd);
  ASSERT_TRUE(reply.error) << "no error record";
  EXPECT_EQ(*reply.error, "the command failed: cannot start a worker thread: " +
                              std::generic_category().message(EAGAIN));
  EXPECT_TRUE(reply.closed);
  // The next one is served.
  const int next = connectToSocket(endpoint->socketPath());
  ASSERT_GE(next, 0);
  sendAllBytes(next, commandRequest({"--module", kModule}));
  const WireReply served = readWireReply(next, kPatience);
  ::close(next);
  ASSERT_TRUE(served.finalFlags);
  EXPECT_THAT(served.lines, ::testing::Contains(std::string("served")));
}

TEST(EndpointThreadFailureTest, AfterTheErrorRecordNothingFollowsWhileAnEarlierDebuggeeStillRuns) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  // The first runs past its 500 ms and prints after the command failed;
  // the second one's worker cannot start.
  std::atomic<bool> printedLate{false};
  auto overrunning = std::make_shared<FakeDebuggee>(
      kModule, [&printedLate](VIVez::IPrinter* printer, const auto&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        printer->printLine("late");
        printedLate = true;
      });
  auto second = std::make_shared<FakeDebuggee>(
      "VIVez::ULog", [](VIVez::IPrinter* printer, const auto&) { printer->printLine("second"); });
  auto first = VIVez::IDebuggeeManager::get()->attach(overrunning, 1);
  auto next = VIVez::IDebuggeeManager::get()->attach(second, 0);
  ASSERT_TRUE(first && next);
  // The thread that takes over the wait and the first worker start; the
  // second worker does not.
  gThreadCreationsBeforeFailure = 2;
  const int fd = connectToSocket(endpoint->socketPath());
  ASSERT_GE(fd, 0);
  sendAllBytes(fd, commandRequest({"--module", kModule, "--module", "VIVez::ULog"}));
  const WireReply reply = readWireReply(fd, kPatience);
  gThreadCreationsBeforeFailure = -1;
  ::close(fd);
  ASSERT_TRUE(reply.error) << "no error record";
  EXPECT_THAT(*reply.error, ::testing::StartsWith("the command failed: "));
  EXPECT_TRUE(reply.closed) << "bytes after the error record, or the connection held open";
  EXPECT_FALSE(printedLate.load()) << "the reply was held until the debuggee ended";
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!printedLate && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
