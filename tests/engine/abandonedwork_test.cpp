// The threads left to finish on their own: a finished one is joined when
// the next is handed over, Join waits for one still running, and the
// destructor joins what is left.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/abandonedwork.h"
#include "platform/event.h"

namespace {

// A thread that runs until released and then marks itself finished.
std::thread Worker(CEvent& release, const CAbandonedWork::Finished& finished, std::atomic<int>& ended) {
  return std::thread([&release, finished, &ended] {
    release.Wait(-1);
    ++ended;
    finished->store(true);
  });
}

TEST(AbandonedWork, FinishedThreadsGoRunningOnesAreJoinedAtTheEnd) {
  std::atomic<int> ended{0};
  CEvent firstRelease{CEvent::Reset::Manual}, secondRelease{CEvent::Reset::Manual};
  auto firstDone = std::make_shared<std::atomic<bool>>(false);
  auto secondDone = std::make_shared<std::atomic<bool>>(false);
  {
    CAbandonedWork work;
    work.Adopt(Worker(firstRelease, firstDone, ended), firstDone);
    work.Adopt(Worker(secondRelease, secondDone, ended), secondDone);
    EXPECT_EQ(work.Count(), 2u);
    firstRelease.Set();
    while (!firstDone->load()) std::this_thread::yield();
    // The finished one is joined as the next comes in; a thread that is
    // not joinable is not kept.
    work.Adopt(std::thread(), std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(work.Count(), 1u);
    secondRelease.Set();
  }  // joins the second
  EXPECT_EQ(ended.load(), 2);

  CAbandonedWork work;
  CEvent release{CEvent::Reset::Manual};
  auto done = std::make_shared<std::atomic<bool>>(false);
  work.Adopt(Worker(release, done, ended), done);
  release.Set();
  work.Join();
  EXPECT_EQ(work.Count(), 0u);
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
