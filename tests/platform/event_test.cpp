// CEvent across threads: manual and auto reset, wake-ups and time-outs.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(Event, ManualStaysSetAutoResetsOnWait) {
  CEvent manual(CEvent::Reset::Manual);
  CEvent autoEv(CEvent::Reset::Auto);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  // Sets are not counted: the single ResetEvent below clears both.
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.ResetEvent();
  EXPECT_FALSE(manual.Wait(0));

  autoEv.Set();
  EXPECT_TRUE(autoEv.Wait(0));
  EXPECT_FALSE(autoEv.Wait(0));
}

TEST(Event, WakesAWaiterOnAnotherThread) {
  CEvent shutdown(CEvent::Reset::Manual);
  CEvent settings(CEvent::Reset::Manual);
  // Starts at a value that is no index into the list, so a result never stored can't pass for one.
  std::atomic<int> woke{-2};
  std::thread worker([&] { woke = WaitForAnyEvent({&shutdown, &settings}, 5000); });
  // Gives the worker time to be waiting already. If it is late, the manual event is still set and
  // the answer is the same: 1, the position of settings in the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  settings.Set();
  worker.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(Event, AutoResetReleasesExactlyOneWaiter) {
  CEvent ev(CEvent::Reset::Auto);
  std::atomic<int> released{0};
  // The thread that loses the event times out after 300 ms and adds 0, so the sum is 1 whichever
  // wins.
  std::thread a([&] { released += ev.Wait(300) ? 1 : 0; });
  std::thread b([&] { released += ev.Wait(300) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ev.Set();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 1);
}

TEST(Event, TimeoutIsHonoured) {
  CEvent ev(CEvent::Reset::Manual);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ev.Wait(50));
  // Leaves 5 ms of slack below the 50 asked for, and sets no upper bound because a busy machine
  // may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

}  // namespace
