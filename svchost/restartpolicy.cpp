// Back-off of the restart monitor.
#include "svchost/restartpolicy.h"

// Counts quick deaths in a row: the fifth still gives no delay, the sixth 1 s, the seventh 2 s,
// the twelfth 60 s.
CRestartPolicy::Duration CRestartPolicy::OnEnded(Duration ran) {
  if (ran >= kQuickRun) {
    m_nQuickDeaths = 0;
    return Duration::zero();
  }
  ++m_nQuickDeaths;
  if (m_nQuickDeaths <= kFreeRestarts) return Duration::zero();
  Duration delay = kFirstDelay;
  for (int i = kFreeRestarts + 1; i < m_nQuickDeaths && delay < kMaxDelay; ++i) delay *= 2;
  return delay < kMaxDelay ? delay : kMaxDelay;
}
