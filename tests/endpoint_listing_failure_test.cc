// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint when a listing cannot be made: listAttachedDebuggees()
// is replaced in this binary so that it throws std::bad_alloc when armed,
// as it does when memory runs out. The client gets an error record and the
// close, never a reply without its end; the next listing is served.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "TempDirectory.h"
#include "TestSupport.h"
#include "WireClient.h"

namespace {
// Set: the next listing throws, once.
std::atomic<bool> gFailNextListing{false};
}  // namespace

// The endpoint library calls the library's listing through its PLT, so
// this definition in the executable is the one it reaches.
std::vector<VIVez::AttachedDebuggee> VIVez::listAttachedDebuggees() {
  if (gFailNextListing.exchange(false)) throw std::bad_alloc();
  using List = std::vector<VIVez::AttachedDebuggee> (*)();
  static const auto real =
      reinterpret_cast<List>(::dlsym(RTLD_NEXT, "_ZN5VIVez21listAttachedDebuggeesEv"));
  return real();
}

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::debug::DebugEndpoint;
using orbcam::testing::connectToSocket;
using orbcam::testing::decodeWholeReply;
using orbcam::testing::FakeDebuggee;
using orbcam::testing::readToEnd;
using orbcam::testing::sendAllBytes;
using orbcam::testing::TempDirectory;
using orbcam::testing::WireReply;

constexpr std::chrono::milliseconds kPatience{30000};

std::string listingRequest() {
  wire::Request request;
  request.kind = wire::RequestKind::kListing;
  return wire::encodeRequest(request);
}

// The whole reply to one listing, as read to the connection's end.
WireReply listing(const std::string& path) {
  const int fd = connectToSocket(path);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to " << path;
    return {};
  }
  sendAllBytes(fd, listingRequest());
  const WireReply reply = decodeWholeReply(readToEnd(fd, kPatience));
  ::close(fd);
  return reply;
}

TEST(EndpointListingFailureTest, AListingWithoutMemoryIsAnsweredWithTheReasonAndTheNextIsServed) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  auto debuggee =
      std::make_shared<FakeDebuggee>("VIVez::ULog", [](VIVez::IPrinter*, const auto&) {});
  auto cookie = VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
  ASSERT_TRUE(cookie);

  gFailNextListing = true;
  const WireReply failed = listing(endpoint->socketPath());
  EXPECT_FALSE(gFailNextListing.load()) << "the listing was not asked for";
  ASSERT_FALSE(failed.invalid) << *failed.invalid;
  ASSERT_TRUE(failed.error) << "the reply ended without its error record";
  EXPECT_EQ(*failed.error, std::string("the listing failed: ") + std::bad_alloc().what());
  EXPECT_FALSE(failed.finalFlags);

  const WireReply served = listing(endpoint->socketPath());
  ASSERT_FALSE(served.invalid) << *served.invalid;
  ASSERT_TRUE(served.finalFlags) << served.error.value_or("no final record");
  EXPECT_EQ(*served.finalFlags, 0);
  EXPECT_FALSE(served.error);
}

}  // namespace
