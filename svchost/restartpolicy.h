// CRestartPolicy: when the host starts a program again after it ended. A
// program that ends is started again at once; one that keeps dying soon
// after its start is started with a growing delay instead of in a tight
// loop, never less often than once a minute.
#pragma once

#include <chrono>

class CRestartPolicy {
 public:
  using Duration = std::chrono::milliseconds;

  // A run shorter than this is a quick death.
  static constexpr Duration kQuickRun = std::chrono::seconds(60);
  // Quick deaths in a row that are still restarted at once.
  static constexpr int kFreeRestarts = 5;
  static constexpr Duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Duration kMaxDelay = std::chrono::seconds(60);

  // The program ended after running for `ran`; returns how long to wait
  // before starting it again.
  Duration OnEnded(Duration ran);
  // A start that the host did not owe to a death (a control code).
  void Reset() { m_nQuickDeaths = 0; }
  int QuickDeaths() const { return m_nQuickDeaths; }

 private:
  int m_nQuickDeaths = 0;
};
