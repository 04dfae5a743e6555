// CAbandonedWork: worker threads whose result nobody waits for any more (a
// settings page's name fetch that was still asking a slow source when the
// sheet closed). They may still be inside a manager, so the application
// object keeps them and ends them with Join before the managers go; each
// one marks itself finished as its last step, and the finished ones are
// joined (at once) whenever another is handed over. Main thread only.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

class CAbandonedWork {
 public:
  using Finished = std::shared_ptr<std::atomic<bool>>;

  CAbandonedWork() = default;
  ~CAbandonedWork() { Join(); }
  CAbandonedWork(const CAbandonedWork&) = delete;
  CAbandonedWork& operator=(const CAbandonedWork&) = delete;

  // Takes a running thread; `finished` turns true when it has nothing left
  // to do but return.
  void Adopt(std::thread thread, Finished finished);
  // Waits for every adopted thread.
  void Join();
  size_t Count() const { return m_threads.size(); }

 private:
  std::vector<std::pair<std::thread, Finished>> m_threads;
};
