// The polling thread's registration pass, wait loop and rescans.
#include "folders/folderpoller.h"

#include <cerrno>

#include "engine/orvanecore.h"
#include "engine/triggerrule.h"
#include "folders/folderhandler.h"
#include "folders/foldermgr.h"
#include "folders/foldersnapshot.h"
#include "platform/fileinfo.h"
#include "platform/inotify.h"
#include "platform/wakeup.h"
#include "platform/tickcount.h"

namespace {

// A burst of changes is taken as one: the notification is re-armed while it
// fires again within 1 ms, but not for longer than this.
constexpr int kCoalesceLimitMs = 200;

// Add, delete and rename share one set of four flags, because a rename can show up as a removal
// and an addition. The result is 0 when none of these option bits is set, and Register then treats
// the rule as one it can't watch.
uint32_t NotificationMask(int option) {
  uint32_t m = 0;
  if (option & (OPT_FOLDER_ADD | OPT_FOLDER_DELETE | OPT_FOLDER_RENAME))
    m |= INO_CREATE | INO_DELETE | INO_MOVED_FROM | INO_MOVED_TO;
  if (option & OPT_FOLDER_MODIFY) m |= INO_MODIFY;
  if (option & OPT_FOLDER_METADATA) m |= INO_ATTRIB | INO_MODIFY;
  return m;
}

// The signed difference keeps the order right when the counter wraps: now = 5 and tick =
// 0xFFFFFFFB give 10, so the tick has passed. Equal values count as not passed, and the two must
// lie less than 2^31 ms apart.
bool TickPassed(uint32_t now, uint32_t tick) { return static_cast<int32_t>(now - tick) > 0; }

}  // namespace

CFolderPoller::CFolderPoller(COrvaneCore* app, std::vector<CFolderHandler*> handlers, bool notifications,
                             int tickMs)
    : m_pApp(app), m_bNotifications(notifications), m_nTickMs(tickMs) {
  for (CFolderHandler* h : handlers) {
    CSlot s;
    s.handler = h;
    m_slots.push_back(std::move(s));
  }
}

CFolderPoller::~CFolderPoller() { Join(); }

bool CFolderPoller::Start() {
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CFolderPoller::Join() {
  if (m_thread.joinable()) m_thread.join();
}

bool CFolderPoller::StopRequested(int timeoutMs) {
  return WaitForAnyEvent({&m_pApp->m_shutdownEvent, &m_pApp->m_settingsChangeEvent, &m_pApp->m_pollStopEvent},
                         timeoutMs) >= 0;
}

void CFolderPoller::Unregister(CSlot& slot) {
  slot.notify.reset();
  slot.rootWd = -1;
  slot.registered = false;
}

// Works from the stored snapshot, so it must run after a new one is in place. Rescan calls it each
// time to pick up directories that have just appeared. One that can't be watched is still listed
// at the ticks.
void CFolderPoller::WatchSubdirectories(CSlot& slot) {
  if (!slot.notify || !slot.handler->m_pSnapshot || !(slot.handler->Rule()->m_nOption & OPT_FOLDER_SUBTREE)) return;
  std::vector<std::string> dirs;
  CollectDirectories(*slot.handler->m_pSnapshot, dirs);
  const uint32_t mask = NotificationMask(slot.handler->Rule()->m_nOption) | INO_ONLYDIR | INO_DONT_FOLLOW;
  int err = 0;
  for (const std::string& d : dirs) slot.notify->AddWatch(d, mask, err);
}

// Returns false only for a stop request. A folder that can't be watched returns true with a retry
// time set, so one missing share doesn't end the pass for the others.
bool CFolderPoller::Register(CSlot& slot) {
  CTriggerRule& rule = *slot.handler->Rule();
  ++rule.m_nRetries;
  const std::string& folder = rule.m_strField[0];
  const uint32_t mask = NotificationMask(rule.m_nOption);
  bool ok = mask != 0 && IsDirectory(folder);
  if (ok && m_bNotifications) {
    auto notify = std::make_unique<CInotify>();
    int err = 0;
    if (notify->Open() == 0)
      slot.rootWd = notify->AddWatch(folder, mask | INO_ONLYDIR | INO_DELETE_SELF | INO_MOVE_SELF, err);
    ok = slot.rootWd >= 0;
    if (ok) slot.notify = std::move(notify);
  }
  // Checked before the listing, which can take long on a large tree; the watch just made is
  // dropped again.
  if (StopRequested(1)) {
    Unregister(slot);
    return false;
  }
  if (!ok) {
    rule.m_dwRetryTick = GetTickCount() + RetryDelayMs(rule.m_nRetries);
    slot.handler->m_bActive = false;
    Unregister(slot);
    return true;
  }
  slot.registered = true;
  // The watch exists before the listing starts, so a change made during the scan leaves a queued
  // event and causes a rescan. A folder that comes back keeps its earlier snapshot, and the next
  // Rescan reports what changed while it was away.
  if (!slot.handler->m_pSnapshot) {
    slot.handler->m_pSnapshot = ScanFolder(folder, rule.m_nOption & OPT_FOLDER_SUBTREE);
    ++m_nListed;
  }
  WatchSubdirectories(slot);
  slot.handler->m_bActive = true;
  // Back to 1, not 0: RegistrationPass takes 0 to mean a rule that was never tried.
  rule.m_nRetries = 1;
  return true;
}

bool CFolderPoller::RegistrationPass() {
  const uint32_t now = GetTickCount();
  for (CSlot& slot : m_slots) {
    const CTriggerRule& rule = *slot.handler->Rule();
    const bool due = rule.m_nRetries == 0 || (!slot.handler->m_bActive && TickPassed(now, rule.m_dwRetryTick));
    if (!due || slot.registered) continue;
    if (!Register(slot)) return false;
  }
  return true;
}

// Empties the notification queue without using the records for the changes themselves, which
// Rescan finds by listing. False means that reading failed or the root's watch is lost. The same
// flags on a subdirectory's descriptor are ignored, since the listing shows that loss.
bool CFolderPoller::Rearm(CSlot& slot) {
  std::vector<char> buf(64 * 1024);
  std::vector<CInotifyRecord> records;
  const uint32_t start = GetTickCount();
  for (;;) {
    for (;;) {
      int err = 0;
      const ssize_t n = slot.notify->Read(buf.data(), buf.size(), err);
      if (n < 0) return false;
      if (n == 0) break;
      records.clear();
      ParseInotifyRecords(buf.data(), static_cast<size_t>(n), records);
      for (const CInotifyRecord& r : records)
        if (r.wd == slot.rootWd && (r.mask & (INO_IGNORED | INO_DELETE_SELF | INO_MOVE_SELF | INO_UNMOUNT)))
          return false;
    }
    std::vector<char> ready;
    // One quiet millisecond ends the burst. A file written without pause ends it after about 200
    // ms, so its folder can't hold up the other slots for longer.
    if (GetTickCount() - start >= static_cast<uint32_t>(kCoalesceLimitMs) ||
        PollReadable({slot.notify->Fd()}, 1, ready) <= 0)
      return true;
  }
}

void CFolderPoller::Rescan(CSlot& slot) {
  CFolderHandler& h = *slot.handler;
  CTriggerRule& rule = *h.Rule();
  std::unique_ptr<CFolderSnapshot> fresh = ScanFolder(rule.m_strField[0], rule.m_nOption & OPT_FOLDER_SUBTREE);
  if (!fresh) {
    // The folder can't be listed (a share gone away): inactive until a
    // registration pass finds it again; the old snapshot stays.
    ++rule.m_nRetries;
    rule.m_dwRetryTick = GetTickCount() + RetryDelayMs(rule.m_nRetries);
    h.m_bActive = false;
    Unregister(slot);
    return;
  }
  // The comparison reads the old snapshot, so it must come before the move that frees it.
  if (h.m_pSnapshot) CompareSnapshots(*h.m_pSnapshot, *fresh, rule, h);
  h.m_pSnapshot = std::move(fresh);
  WatchSubdirectories(slot);
}

void CFolderPoller::Run() {
  if (!RegistrationPass()) return;
  uint32_t nextTick = GetTickCount() + static_cast<uint32_t>(m_nTickMs);
  CEvent* const stops[] = {&m_pApp->m_shutdownEvent, &m_pApp->m_settingsChangeEvent, &m_pApp->m_pollStopEvent};
  for (;;) {
    // Rebuilt each round, because slots gain and lose their descriptors. The three stop events
    // come first, so ready[3 + k] belongs to owners[k].
    std::vector<int> fds;
    std::vector<CSlot*> owners;
    for (CEvent* e : stops) fds.push_back(e->Fd());
    for (CSlot& s : m_slots) {
      if (!s.registered || !s.notify) continue;
      fds.push_back(s.notify->Fd());
      owners.push_back(&s);
    }
    const uint32_t now = GetTickCount();
    // Sleeps just until the next tick: with nextTick 10000 and now 7500 it waits 2500 ms. An
    // overdue tick gives 0, which polls without waiting.
    const int timeout = TickPassed(nextTick, now) ? static_cast<int>(nextTick - now) : 0;
    std::vector<char> ready;
    const int n = PollReadable(fds, timeout, ready);
    if (n < 0) {
      // The wait itself failed: try again after a second, still stoppable.
      if (StopRequested(1000)) return;
      continue;
    }
    for (size_t i = 0; i < 3; ++i)
      if (ready[i] && stops[i]->Consume()) return;
    std::vector<CSlot*> rescanned;
    for (size_t k = 0; k < owners.size(); ++k) {
      if (!ready[3 + k]) continue;
      CSlot& s = *owners[k];
      if (!Rearm(s)) {
        CTriggerRule& rule = *s.handler->Rule();
        ++rule.m_nRetries;
        rule.m_dwRetryTick = GetTickCount() + RetryDelayMs(rule.m_nRetries);
        s.handler->m_bActive = false;
        Unregister(s);
        continue;
      }
      Rescan(s);
      rescanned.push_back(&s);
    }
    // TickPassed is strict, so the equality test makes a tick that is reached exactly count as
    // due.
    if (!TickPassed(GetTickCount(), nextTick) && GetTickCount() != nextTick) continue;
    // Counted from the present, not from the previous tick, so a slow round isn't followed by a
    // run of overdue ticks.
    nextTick = GetTickCount() + static_cast<uint32_t>(m_nTickMs);
    if (!RegistrationPass()) return;
    for (CSlot& s : m_slots) {
      if (!s.registered) continue;
      bool done = false;
      for (CSlot* r : rescanned) done = done || r == &s;
      if (!done) Rescan(s);
    }
  }
}
