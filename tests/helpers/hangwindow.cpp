// hangwindow: a top-level Qt window for the hang test. "answer" runs its
// event loop (so it answers _NET_WM_PING); "block" stops its GUI thread once
// the window is mapped, as a hung program does. Either prints "ready" on
// standard output when the window is up.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool block = argc > 1 && std::strcmp(argv[1], "block") == 0;
  QApplication app(argc, argv);
  QWidget w;
  w.setWindowTitle(QStringLiteral("hangwindow"));
  w.resize(120, 80);
  w.show();
  QTimer::singleShot(300, [block] {
    std::printf("ready\n");
    std::fflush(stdout);
    if (block) sleep(120);
  });
  return app.exec();
}
