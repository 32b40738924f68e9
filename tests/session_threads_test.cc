// Copyright (c) 2026 The orbcam-debug Authors.
//
// The endpoint's session threads, white-box: built from the endpoint's own
// source, with a listener of the test's own that hands out sessions. One
// thread at a time waits for a connection, the thread that took one serves
// it, kept threads serve later sessions and end when idle too long, and
// stop() returns once the wait is given up. Thread creation fails, and a
// new thread starts late, on demand (ThreadCreationFailure.h), and so does
// an allocation of a chosen thread (the global operator new below).

#include "SessionThreads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ThreadCreationFailure.h"

// Allocations of this thread to let through before one fails; negative:
// none fails.
thread_local int tAllocationsBeforeFailure = -1;

void* operator new(std::size_t size) {
  if (tAllocationsBeforeFailure >= 0 && tAllocationsBeforeFailure-- == 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (tAllocationsBeforeFailure >= 0 && tAllocationsBeforeFailure-- == 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace {

using orbcam::debug::SessionThreads;
using orbcam::testing::gBeforeThreadStart;
using orbcam::testing::gThreadCreationsBeforeFailure;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPatience{10000};

// Counts the threads that ran a session and have ended since.
std::atomic<int> gEnded{0};
struct EndOfThread {
  ~EndOfThread() { ++gEnded; }
};
void markThread() {
  thread_local EndOfThread mark;
  static_cast<void>(&mark);
}

template <typename Predicate>
bool eventually(Predicate done, milliseconds limit = kPatience) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A gate that sessions wait at until it opens.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mLock);
    ++mWaiters;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mOpen; });
  }
  bool waitForWaiters(int count) {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, kPatience, [&] { return mWaiters >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mLock);
    mOpen = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  int mWaiters = 0;
  bool mOpen = false;
};

// Threads created while gBeforeThreadStart is holdStart() wait at this gate
// before they run.
Gate* gStartGate = nullptr;
void holdStart() {
  gStartGate->wait();
}

// The test's listener: "connections" are sessions put in a queue; the
// thread that waits takes the next one, hands the wait on and returns it.
// Records who waited and whether two ever waited at once.
class FakeListener {
 public:
  SessionThreads::Accept accept() {
    return [this](const std::function<bool()>& handOn) { return next(handOn); };
  }

  void connect(std::function<void()> session) {
    std::lock_guard<std::mutex> lock(mLock);
    mPending.push_back(std::move(session));
    mChanged.notify_all();
  }

  // As the endpoint does before SessionThreads::stop(): the wait returns.
  void stop() {
    std::lock_guard<std::mutex> lock(mLock);
    mStopping = true;
    mChanged.notify_all();
  }

  int waiting() {
    std::lock_guard<std::mutex> lock(mLock);
    return mWaiting;
  }
  bool twoWaitedAtOnce() {
    std::lock_guard<std::mutex> lock(mLock);
    return mTwoAtOnce;
  }
  int refused() {
    std::lock_guard<std::mutex> lock(mLock);
    return mRefused;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mLock);
    return mPending.size();
  }
  // Connections taken from now on wait at `gate` before the wait is handed
  // on.
  void holdBeforeHandOn(Gate* gate) {
    std::lock_guard<std::mutex> lock(mLock);
    mBeforeHandOn = gate;
  }
  bool waitedAfterStop() {
    std::lock_guard<std::mutex> lock(mLock);
    return mWaitedAfterStop;
  }

 private:
  std::function<void()> next(const std::function<bool()>& handOn) {
    std::unique_lock<std::mutex> lock(mLock);
    if (mStopping) mWaitedAfterStop = true;
    if (++mWaiting > 1) mTwoAtOnce = true;
    while (true) {
      mChanged.wait(lock, [this] { return mStopping || !mPending.empty(); });
      if (mStopping) {
        --mWaiting;
        return nullptr;
      }
      std::function<void()> session = std::move(mPending.front());
      mPending.pop_front();
      // The wait is handed on without the lock: the next holder takes it.
      --mWaiting;
      Gate* const hold = mBeforeHandOn;
      lock.unlock();
      if (hold != nullptr) hold->wait();
      const bool handed = handOn();
      if (handed) return session;
      lock.lock();
      ++mWaiting;
      ++mRefused;
    }
  }

  std::mutex mLock;
  std::condition_variable mChanged;
  std::deque<std::function<void()>> mPending;
  bool mStopping = false;
  int mWaiting = 0;
  bool mTwoAtOnce = false;
  bool mWaitedAfterStop = false;
  int mRefused = 0;
  Gate* mBeforeHandOn = nullptr;
};

class SessionThreadsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gThreadCreationsBeforeFailure = -1;
    gBeforeThreadStart = nullptr;
    // Nothing of a thread may outlive what its sessions use.
    mListener.stop();
    mThreads->stop();
    EXPECT_TRUE(eventually([this] { return gEnded.load() >= mStartedSessions.load(); }))
        << "session threads still run after stop";
  }

  void start(milliseconds idleLifetime = SessionThreads::kIdleLifetime) {
    gEnded = 0;
    mThreads = std::make_unique<SessionThreads>(idleLifetime);
    mThreads->start(mListener.accept());
  }

  // A session that records its thread, runs `body` and counts its end.
  std::function<void()> session(std::function<void()> body = {}) {
    return [this, body = std::move(body)] {
      markThread();
      {
        std::lock_guard<std::mutex> lock(mLock);
        if (mThreadIds.insert(std::this_thread::get_id()).second) ++mStartedSessions;
      }
      if (body) body();
      ++mDone;
    };
  }

  size_t threadsSeen() {
    std::lock_guard<std::mutex> lock(mLock);
    return mThreadIds.size();
  }

  // Stops as the endpoint does, the listener first, and then stop() on a
  // thread of its own, for a test that holds it up; stopped() says whether
  // it has returned.
  std::thread stopInTheBackground() {
    mListener.stop();
    mStopped = false;
    return std::thread([this] {
      mThreads->stop();
      mStopped = true;
    });
  }
  bool stopped() const { return mStopped.load(); }
  // Waits until the stop of stopInTheBackground() has returned and joins
  // `stopper`. A stop that never returns ends the binary: its thread would
  // hold it forever.
  void joinTheStop(std::thread* stopper) {
    if (!eventually([this] { return stopped(); })) {
      ADD_FAILURE() << "stop never returned";
      std::fflush(nullptr);
      ::_exit(1);
    }
    stopper->join();
  }

  FakeListener mListener;
  std::unique_ptr<SessionThreads> mThreads;
  std::mutex mLock;
  std::set<std::thread::id> mThreadIds;
  std::atomic<int> mStartedSessions{0};  // threads that ran a session
  std::atomic<int> mDone{0};
  std::atomic<bool> mStopped{false};
};

TEST_F(SessionThreadsTest, OneThreadWaitsAtATimeAndASessionThatHangsHoldsUpNoOther) {
  start();
  Gate gate;
  constexpr int kHeld = 3;
  for (int i = 0; i < kHeld; ++i) mListener.connect(session([&gate] { gate.wait(); }));
  ASSERT_TRUE(gate.waitForWaiters(kHeld)) << "a held session kept the next from being taken";
  // The wait was handed on each time: a thread waits for the next one.
  EXPECT_TRUE(eventually([this] { return mListener.waiting() == 1; }));
  mListener.connect(session());
  EXPECT_TRUE(eventually([this] { return mDone.load() == 1; }));
  EXPECT_EQ(threadsSeen(), static_cast<size_t>(kHeld + 1)) << "two sessions on one thread at once";
  gate.open();
  EXPECT_TRUE(eventually([this] { return mDone.load() == kHeld + 1; }));
  EXPECT_FALSE(mListener.twoWaitedAtOnce());
}

TEST_F(SessionThreadsTest, TheThreadThatTookAConnectionServesItAndKeptThreadsServeTheNext) {
  start();
  constexpr int kSessions = 20;
  for (int i = 0; i < kSessions; ++i) {
    mListener.connect(session());
    ASSERT_TRUE(eventually([this, i] { return mDone.load() == i + 1; }));
  }
  // One after the other: the one that served goes back to wait for the
  // wait while another waits; never a thread for each.
  EXPECT_LE(threadsSeen(), 2u);
  // Named, for a look at the process's threads.
  std::string name;
  mListener.connect(session([&name] {
    char text[16] = {};
    if (::pthread_getname_np(::pthread_self(), text, sizeof(text)) == 0) name = text;
  }));
  ASSERT_TRUE(eventually([this] { return mDone.load() == kSessions + 1; }));
  EXPECT_EQ(name, "ocd-session");
  EXPECT_FALSE(mListener.twoWaitedAtOnce());
}

TEST_F(SessionThreadsTest, AKeptThreadIdleForItsLifetimeEndsAndTheWaitGoesOn) {
  constexpr milliseconds kLifetime{200};
  start(kLifetime);
  Gate gate;
  constexpr int kHeld = 3;
  for (int i = 0; i < kHeld; ++i) mListener.connect(session([&gate] { gate.wait(); }));
  ASSERT_TRUE(gate.waitForWaiters(kHeld));
  // A fourth thread holds the wait, so that none of the three takes it as
  // its session ends.
  ASSERT_TRUE(eventually([this] { return mListener.waiting() == 1; }));
  const auto opened = Clock::now();
  gate.open();
  ASSERT_TRUE(eventually([this] { return mDone.load() == kHeld; }));
  // The threads of the sessions are idle now; one of the threads waits for
  // connections and does not end.
  std::this_thread::sleep_for(kLifetime / 2);
  EXPECT_EQ(gEnded.load(), 0) << "an idle thread ended before its lifetime";
  ASSERT_TRUE(eventually([] { return gEnded.load() == kHeld; }))
      << "idle threads outlived their lifetime: " << gEnded.load() << " of " << kHeld << " ended";
  EXPECT_GE(Clock::now() - opened, kLifetime);
  std::this_thread::sleep_for(kLifetime * 2);
  EXPECT_EQ(gEnded.load(), kHeld) << "the thread that waits for connections ended";
  mListener.connect(session());
  EXPECT_TRUE(eventually([this] { return mDone.load() == kHeld + 1; }));
}

TEST_F(SessionThreadsTest, StopReturnsOnceTheWaitIsGivenUpAndLeavesARunningSessionToEnd) {
  start();
  Gate gate;
  mListener.connect(session([&gate] { gate.wait(); }));
  ASSERT_TRUE(gate.waitForWaiters(1));
  mListener.connect(session());
  ASSERT_TRUE(eventually([this] { return mDone.load() == 1; }));
  // One idle kept thread, one waiting for connections, one held.
  ASSERT_TRUE(eventually([this] { return mListener.waiting() == 1; }));
  mListener.stop();
  const auto start = Clock::now();
  mThreads->stop();
  EXPECT_LT(Clock::now() - start, milliseconds(1000)) << "stop waited for the held session";
  EXPECT_EQ(mListener.waiting(), 0) << "stop returned while a thread still waited";
  // The idle thread ends at once, not at the end of its lifetime; the held
  // one once its session is over.
  EXPECT_TRUE(eventually([] { return gEnded.load() >= 1; }, milliseconds(5000)));
  EXPECT_EQ(mDone.load(), 1);
  gate.open();
  EXPECT_TRUE(eventually([this] { return mDone.load() == 2; }));
  EXPECT_TRUE(eventually([] { return gEnded.load() == 2; }));
  EXPECT_FALSE(mListener.waitedAfterStop()) << "a thread waited for connections after stop";
}

TEST_F(SessionThreadsTest, AConnectionTakenAsStopBeginsIsServedAndStopStillReturns) {
  start();
  Gate handOn;
  mListener.holdBeforeHandOn(&handOn);
  mListener.connect(session());
  ASSERT_TRUE(handOn.waitForWaiters(1));
  // stop() begins while the thread that took the connection has not handed
  // the wait on yet: nobody takes it over, and stop() must not wait for it.
  std::thread stopper = stopInTheBackground();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(stopped()) << "stop returned while a thread still held the wait";
  handOn.open();
  joinTheStop(&stopper);
  EXPECT_TRUE(eventually([this] { return mDone.load() == 1; })) << "the connection was dropped";
  EXPECT_FALSE(mListener.waitedAfterStop());
}

TEST_F(SessionThreadsTest, ASessionThatEndsWhileStopWaitsForTheWaitDoesNotEndTheWait) {
  start();
  // One thread held in a session, one idle, one that took a connection
  // and has not handed the wait on yet as stop() begins.
  Gate held;
  mListener.connect(session([&held] { held.wait(); }));
  mListener.connect(session());
  ASSERT_TRUE(held.waitForWaiters(1));
  ASSERT_TRUE(eventually([this] { return mDone.load() == 1; }));
  Gate handOn;
  mListener.holdBeforeHandOn(&handOn);
  mListener.connect(session());
  ASSERT_TRUE(handOn.waitForWaiters(1));
  std::thread stopper = stopInTheBackground();
  // The held session ends meanwhile, and its thread with it (stop() has
  // begun, so it is not kept); the idle one has ended at once.
  held.open();
  EXPECT_TRUE(eventually([this] { return mDone.load() == 2; }));
  EXPECT_TRUE(eventually([] { return gEnded.load() >= 1; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(stopped()) << "stop returned while a thread still held the wait";
  handOn.open();
  joinTheStop(&stopper);
  EXPECT_TRUE(eventually([this] { return mDone.load() == 3; })) << "the connection was dropped";
  EXPECT_FALSE(mListener.waitedAfterStop());
}

TEST_F(SessionThreadsTest, AThreadHandedTheWaitThatStartsOnlyAfterStopBeganGivesItUp) {
  start();
  // The thread started to take the wait over from the one that takes the
  // connection starts late: stop() begins while the wait is its own and it
  // has not run yet. The session is held, so that its thread cannot take
  // the wait back when it ends.
  Gate late;
  Gate held;
  gStartGate = &late;
  gBeforeThreadStart = &holdStart;
  mListener.connect(session([&held] { held.wait(); }));
  ASSERT_TRUE(late.waitForWaiters(1));
  gBeforeThreadStart = nullptr;
  ASSERT_TRUE(held.waitForWaiters(1));
  std::thread stopper = stopInTheBackground();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(stopped()) << "stop returned while a thread still had the wait";
  late.open();
  joinTheStop(&stopper);
  EXPECT_FALSE(mListener.waitedAfterStop()) << "a thread waited for connections after stop";
  EXPECT_EQ(mListener.waiting(), 0);
  held.open();
  EXPECT_TRUE(eventually([this] { return mDone.load() == 1; }));
}

TEST_F(SessionThreadsTest, AThreadThatCannotBeKeptForWantOfMemoryEndsAndTakesNoWait) {
  start();
  // The first allocation of the session's thread after its session, the
  // one that would keep it, fails. The wait is another thread's by then, so
  // that the session's thread cannot take it back instead of being kept.
  mListener.connect(session([this] {
    EXPECT_TRUE(eventually([this] { return mListener.waiting() == 1; }));
    tAllocationsBeforeFailure = 0;
  }));
  ASSERT_TRUE(eventually([this] { return mDone.load() == 1; }));
  EXPECT_TRUE(eventually([] { return gEnded.load() == 1; }))
      << "the thread that could not be kept did not end";
  mListener.connect(session());
  EXPECT_TRUE(eventually([this] { return mDone.load() == 2; }));
  EXPECT_FALSE(mListener.twoWaitedAtOnce()) << "the thread that could not be kept took the wait";
}

TEST_F(SessionThreadsTest, DestroyedTheyEndTheirIdleThreadsAtOnce) {
  start();
  Gate gate;
  constexpr int kHeld = 2;
  for (int i = 0; i < kHeld; ++i) mListener.connect(session([&gate] { gate.wait(); }));
  ASSERT_TRUE(gate.waitForWaiters(kHeld));
  gate.open();
  ASSERT_TRUE(eventually([this] { return mDone.load() == kHeld; }));
  mListener.stop();
  mThreads.reset();
  EXPECT_EQ(mListener.waiting(), 0) << "destroyed while a thread still waited for connections";
  // Long before their idle lifetime.
  EXPECT_TRUE(eventually([] { return gEnded.load() == kHeld; }, milliseconds(5000)))
      << gEnded.load() << " of " << kHeld << " idle threads ended";
  mThreads = std::make_unique<SessionThreads>();
}

TEST_F(SessionThreadsTest, WithoutAThreadToTakeTheWaitTheConnectionIsRefusedAndTheWaitGoesOn) {
  start();
  // No thread is idle yet: taking over the wait needs a new one.
  gThreadCreationsBeforeFailure = 0;
  mListener.connect(session());
  ASSERT_TRUE(eventually([this] { return mListener.refused() == 1; }));
  gThreadCreationsBeforeFailure = -1;
  EXPECT_EQ(mDone.load(), 0) << "a session ran that no thread was left to wait for the next";
  EXPECT_EQ(mListener.waiting(), 1) << "the thread that refused gave the wait up";
  mListener.connect(session());
  EXPECT_TRUE(eventually([this] { return mDone.load() == 1; }));
}

TEST_F(SessionThreadsTest, ManyShortSessionsFromSeveralClientsAreAllServedOneWaiterAtATime) {
  // Sessions end while the wait is being handed on: a thread whose session
  // ended may take it before the one woken for it. Every session is served
  // once, only one thread ever waits, and the threads kept stay few.
  start();
  constexpr int kClients = 4;
  constexpr int kEach = 500;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        mListener.connect(session([&] {
          ++served;
          std::lock_guard<std::mutex> guard(lock);
          done = true;
          changed.notify_all();
        }));
        // One request at a time, as a client waits for its reply.
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, kPatience, [&] { return done; }))
            << "a session was not served";
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(served.load(), kClients * kEach);
  EXPECT_TRUE(eventually([this] { return mListener.waiting() == 1; }));
  EXPECT_FALSE(mListener.twoWaitedAtOnce());
  // At most one thread for each client's session and the one that waits,
  // and a few on their way to the wait.
  EXPECT_LE(threadsSeen(), static_cast<size_t>(2 * kClients + 2));
}

TEST(SessionThreadsStartTest, AFirstThreadThatCannotStartIsAnErrorAndStopReturns) {
  FakeListener listener;
  SessionThreads threads;
  gThreadCreationsBeforeFailure = 0;
  EXPECT_THROW(threads.start(listener.accept()), std::system_error);
  gThreadCreationsBeforeFailure = -1;
  const auto start = Clock::now();
  threads.stop();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

}  // namespace
