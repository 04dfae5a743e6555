// The contract every event source keeps (wmi/sourceworker.h), as one typed
// suite that runs against any source through a small adapter, each case
// 100 times over:
// - started with its change signal it signals, stopped it never does again
//   (a later round's signal is the sentinel) and has no thread left, and
//   it starts again;
// - Stop while a signal call is held in flight waits for that call, and
//   what the call used is freed at once (a late call is a use after free
//   under ASan);
// - Stop from inside the signal, on the source's own thread, returns, and
//   the source starts again;
// - a Start from inside the signal while a Stop from another thread waits
//   for that call does not hang the Stop;
// - a source whose thread died (an injected poll error) reports itself
//   unreachable, Stop returns within a bound, and it is reachable and
//   starts again.
//
// An adapter sets up the source's peer and gives:
//   CWmiProvider& Provider();
//   std::wstring Class() const;   // a class of the source, for Reachable
//   void Provoke();               // makes the started source signal soon
//   void BreakPoll();             // the source's next poll fails
// Provoke is called again and again until the signal comes, so a source
// that takes its time to subscribe is not raced.
//
// Use: INSTANTIATE_TYPED_TEST_SUITE_P(Name, SourceContract, Adapter);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "wmi/provider.h"

namespace source_contract {

using namespace std::chrono_literals;

constexpr int kRounds = 100;
constexpr auto kLimit = 20s;

// What a signal touches: its calls, and those after its Stop returned.
class CCalls {
 public:
  void Hit() {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_nCalls;
    if (m_bStopped) ++m_nLate;
    m_cv.notify_all();
  }
  void Stopped() {
    std::lock_guard<std::mutex> g(m_lock);
    m_bStopped = true;
  }
  int Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nCalls;
  }
  int Late() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nLate;
  }
  bool WaitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, [&] { return m_nCalls >= n; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  int m_nCalls = 0;
  int m_nLate = 0;
  bool m_bStopped = false;
};

// Threads of this process now.
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// A signal call held until released.
class CHeld {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lk(m_lock);
    m_bEntered = true;
    m_cv.notify_all();
    m_cv.wait_for(lk, kLimit, [&] { return m_bReleased; });
    m_bFinished = true;
  }
  bool Entered() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bEntered;
  }
  bool Finished() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bFinished;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_bReleased = true;
    }
    m_cv.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_bEntered = false;
  bool m_bReleased = false;
  bool m_bFinished = false;
};

}  // namespace source_contract

template <class Adapter>
class SourceContract : public testing::Test {
 protected:
  CWmiProvider& Source() { return m_adapter.Provider(); }

  // Provokes the source until `done` holds.
  bool ProvokeUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + source_contract::kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      m_adapter.Provoke();
      for (int i = 0; i < 20 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool ProvokeUntilCalled(source_contract::CCalls& calls, int n) {
    return ProvokeUntil([&] { return calls.Count() >= n; });
  }
  // Runs Stop on another thread: false when it did not return in time.
  bool StopWithin(std::chrono::milliseconds limit) {
    auto stopped = std::async(std::launch::async, [this] { Source().SetChangeSignal({}); });
    if (stopped.wait_for(limit) == std::future_status::ready) return true;
    ADD_FAILURE() << "Stop did not return";
    stopped.wait();  // the test fails either way; nothing may outlive it
    return false;
  }
  bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + source_contract::kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  Adapter m_adapter;
};

TYPED_TEST_SUITE_P(SourceContract);

TYPED_TEST_P(SourceContract, SignalsOnlyBetweenStartAndStopAndStartsAgain) {
  using source_contract::CCalls;
  std::unique_ptr<CCalls> stopped;  // the previous round's, kept until this round's signal
  // A thread of our own first: a sanitizer's runtime starts a thread of
  // its own beside the first one a process makes.
  std::thread([] {}).join();
  const int threads = source_contract::ThreadCount();
  for (int round = 0; round < source_contract::kRounds; ++round) {
    auto calls = std::make_unique<CCalls>();
    this->Source().SetChangeSignal([c = calls.get()] { c->Hit(); });
    ASSERT_TRUE(this->ProvokeUntilCalled(*calls, 1)) << "no signal in round " << round;
    if (stopped) {
      ASSERT_EQ(stopped->Late(), 0) << "a call after Stop returned, round " << round - 1;
      stopped.reset();
    }
    this->Source().SetChangeSignal({});
    calls->Stopped();
    // Its thread is gone (the kernel lets go of it a moment after the join).
    ASSERT_TRUE(this->WaitUntil([&] { return source_contract::ThreadCount() == threads; }))
        << "a thread of the stopped source is still there, round " << round;
    this->m_adapter.Provoke();  // may come; must not be signalled
    stopped = std::move(calls);
  }
  this->Source().SetChangeSignal({});
  EXPECT_EQ(stopped->Late(), 0);
}

TYPED_TEST_P(SourceContract, StopWaitsForASignalCallInFlight) {
  using source_contract::CHeld;
  for (int round = 0; round < source_contract::kRounds; ++round) {
    auto held = std::make_unique<CHeld>();
    this->Source().SetChangeSignal([h = held.get()] { h->Enter(); });
    ASSERT_TRUE(this->ProvokeUntil([&] { return held->Entered(); })) << "no signal in round " << round;
    std::atomic<bool> returned{false};
    bool finishedFirst = false;
    std::thread stopper([&] {
      this->Source().SetChangeSignal({});
      finishedFirst = held->Finished();
      returned = true;
    });
    // A varying head start for the stopper; whatever it got, it may not
    // have returned while the call is held.
    for (int i = 0; i < (round % 10) * 100; ++i) std::this_thread::yield();
    EXPECT_FALSE(returned) << "Stop returned while a signal call was under way, round " << round;
    held->Release();
    stopper.join();
    EXPECT_TRUE(finishedFirst) << "round " << round;
    held.reset();  // at once: a call after Stop would use freed memory
    if (this->HasFailure()) return;
  }
}

TYPED_TEST_P(SourceContract, StopFromInsideTheSignalReturnsAndTheSourceStartsAgain) {
  using source_contract::CCalls;
  for (int round = 0; round < source_contract::kRounds; ++round) {
    auto calls = std::make_unique<CCalls>();
    std::atomic<bool> returned{false};
    this->Source().SetChangeSignal([this, c = calls.get(), &returned] {
      c->Hit();
      if (c->Count() == 1) {
        this->Source().SetChangeSignal({});
        returned = true;
      }
    });
    ASSERT_TRUE(this->ProvokeUntilCalled(*calls, 1)) << "no signal in round " << round;
    ASSERT_TRUE(this->WaitUntil([&] { return returned.load(); })) << "Stop from the signal hung, round " << round;
    // Started again: the fresh signal comes, the stopped one never again.
    auto again = std::make_unique<CCalls>();
    this->Source().SetChangeSignal([c = again.get()] { c->Hit(); });
    ASSERT_TRUE(this->ProvokeUntilCalled(*again, 1)) << "no signal after the restart, round " << round;
    this->Source().SetChangeSignal({});
    EXPECT_EQ(calls->Count(), 1) << "round " << round;
  }
}

TYPED_TEST_P(SourceContract, AStartFromInsideTheSignalDuringAStopDoesNotHangIt) {
  using source_contract::CCalls;
  using source_contract::CHeld;
  for (int round = 0; round < source_contract::kRounds; ++round) {
    auto held = std::make_unique<CHeld>();
    auto later = std::make_unique<CCalls>();
    this->Source().SetChangeSignal([this, h = held.get(), l = later.get()] {
      h->Enter();
      this->Source().SetChangeSignal([l] { l->Hit(); });
    });
    ASSERT_TRUE(this->ProvokeUntil([&] { return held->Entered(); })) << "no signal in round " << round;
    auto stopped = std::async(std::launch::async, [this] { this->Source().SetChangeSignal({}); });
    for (int i = 0; i < (round % 10) * 100; ++i) std::this_thread::yield();
    held->Release();
    // The Stop returns, whichever came first (of a source of several
    // threads, one stopped already may have been started again: a Start
    // and a Stop at once may leave either).
    if (stopped.wait_for(source_contract::kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "Stop hung after a Start from inside the signal, round " << round;
      this->Source().SetChangeSignal({});
      stopped.wait();
      return;
    }
    // And the source serves a fresh signal, which replaces any other.
    CCalls again;
    this->Source().SetChangeSignal([&again] { again.Hit(); });
    ASSERT_TRUE(this->ProvokeUntilCalled(again, 1)) << "no signal after the restart, round " << round;
    this->Source().SetChangeSignal({});
  }
}

TYPED_TEST_P(SourceContract, ASourceWhoseThreadDiedIsUnreachableStopsAndStartsAgain) {
  using source_contract::CCalls;
  const std::wstring cls = this->m_adapter.Class();
  for (int round = 0; round < source_contract::kRounds; ++round) {
    CCalls dead;
    this->Source().SetChangeSignal([&dead] { dead.Hit(); });
    ASSERT_TRUE(this->Source().Reachable(cls)) << "round " << round;
    this->m_adapter.BreakPoll();
    ASSERT_TRUE(this->WaitUntil([&] { return !this->Source().Reachable(cls); }))
        << "a source whose thread died still says it can be reached, round " << round;
    ASSERT_TRUE(this->StopWithin(source_contract::kLimit)) << "round " << round;
    EXPECT_TRUE(this->Source().Reachable(cls)) << "round " << round;
    CCalls calls;
    this->Source().SetChangeSignal([&calls] { calls.Hit(); });
    ASSERT_TRUE(this->ProvokeUntilCalled(calls, 1)) << "no signal after the restart, round " << round;
    this->Source().SetChangeSignal({});
  }
}

REGISTER_TYPED_TEST_SUITE_P(SourceContract, SignalsOnlyBetweenStartAndStopAndStartsAgain,
                            StopWaitsForASignalCallInFlight, StopFromInsideTheSignalReturnsAndTheSourceStartsAgain,
                            AStartFromInsideTheSignalDuringAStopDoesNotHangIt,
                            ASourceWhoseThreadDiedIsUnreachableStopsAndStartsAgain);
