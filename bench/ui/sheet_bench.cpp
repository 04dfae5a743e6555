// Opening the settings sheet with 1,000 rules of each kind (offscreen):
// from constructing the sheet until its first paint, with the process
// list being fetched from /proc meanwhile; and, for comparison, until
// every tab has been built and painted once.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QTabWidget>

#include <cstdlib>
#include <memory>

#include "engine/orvanecore.h"
#include "engine/triggermgr.h"
#include "ui/allcontrolssheet.h"
#include "wmi/processmgr.h"
#include "wmi/wmiconnection.h"

namespace {

// Notes that the watched widget has received a paint event. Returning false lets the event go on
// to the widget, which still paints itself.
class CPaintSeen : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) m_bPainted = true;
    return false;
  }
  bool m_bPainted = false;
};

class CBenchCore : public COrvaneCore {
 public:
  CBenchCore() {
    for (int kind = 0; kind < kKindCount; ++kind)
      for (int i = 0; i < 1000; ++i) {
        auto r = std::make_unique<CTriggerRule>();
        r->m_nKind = kind;
        r->m_strField[0] = (kind == KIND_FOLDER ? "/srv/share/folder" : "name") + std::to_string(i);
        r->m_strField[1] = kind == KIND_FOLDER ? "*.txt" : "source";
        r->m_strCommand = "/usr/bin/logger fired " + std::to_string(i);
        m_rules.push_back(std::move(r));
      }
  }
  // Drops the managers while the rest of the core, which they may point to, still exists.
  ~CBenchCore() override { m_managers = {}; }
};

// Turns the event loop until the flag is set. The limit counts turns, not time: processEvents
// returns as soon as nothing is pending.
bool PaintedWithin(CPaintSeen& seen) {
  for (int i = 0; i < 100000 && !seen.m_bPainted; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  return seen.m_bPainted;
}

void BM_SheetOpenToFirstPaint(benchmark::State& state) {
  CBenchCore core;
  CWmiConnection wmi;
  wmi.ConnectWmi(&core);
  core.m_managers[KIND_PROCESS] = std::make_unique<CProcessMgr>(&core, &wmi);
  for (auto _ : state) {
    // Declared before the sheet, so the filter outlives the widget it watches.
    CPaintSeen seen;
    CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
    sheet.installEventFilter(&seen);
    sheet.show();
    if (!PaintedWithin(seen)) {
      state.SkipWithError("no paint");
      break;
    }
    state.PauseTiming();
    sheet.hide();
    state.ResumeTiming();
  }
  // The manager holds a pointer to wmi, which is destroyed before core, so it has to go first.
  core.m_managers[KIND_PROCESS].reset();
  wmi.Disconnect();
}
BENCHMARK(BM_SheetOpenToFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_SheetEveryTabPainted(benchmark::State& state) {
  CBenchCore core;
  for (auto _ : state) {
    CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
    sheet.show();
    for (int tab = 0; tab < kSheetTabCount; ++tab) {
      // The tab is selected before its page is asked for, and the filter sits on that page, so a
      // repaint of the sheet alone doesn't count.
      sheet.Tabs()->setCurrentIndex(tab);
      // A new watcher for each tab, because the flag is never set back.
      CPaintSeen seen;
      sheet.BuiltPage(tab)->installEventFilter(&seen);
      if (!PaintedWithin(seen)) {
        state.SkipWithError("no paint");
        return;
      }
    }
  }
}
BENCHMARK(BM_SheetEveryTabPainted)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // Has to precede QApplication, which picks its platform plugin on construction. The 0 keeps a
  // value already set in the environment, so the benchmark can also be run on a real display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
