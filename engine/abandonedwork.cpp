// The threads left to finish on their own.
#include "engine/abandonedwork.h"

#include <algorithm>

void CAbandonedWork::Adopt(std::thread thread, Finished finished) {
  // A finished thread is about to return: joining it costs nothing.
  auto done = std::remove_if(m_threads.begin(), m_threads.end(), [](auto& entry) {
    if (!entry.second->load()) return false;
    entry.first.join();
    return true;
  });
  m_threads.erase(done, m_threads.end());
  if (thread.joinable()) m_threads.emplace_back(std::move(thread), std::move(finished));
}

void CAbandonedWork::Join() {
  for (auto& entry : m_threads)
    if (entry.first.joinable()) entry.first.join();
  m_threads.clear();
}
