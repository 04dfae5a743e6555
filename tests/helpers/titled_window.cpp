// A top-level window with a given title that lives for a given time, then
// writes a marker file and exits: the stand-in for a browser showing a page.
// Usage: titled_window TITLE MILLISECONDS MARKER
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <fstream>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  QApplication app(argc, argv);
  QWidget w;
  w.setWindowTitle(QString::fromUtf8(argv[1]));
  w.resize(200, 100);
  w.show();
  const std::string marker = argv[3];
  // Precise: a coarse timer (the default from 2 s on) may end 5 % early.
  QTimer::singleShot(std::atoi(argv[2]), Qt::PreciseTimer, [&] {
    std::ofstream(marker) << "closed\n";
    app.quit();
  });
  return app.exec();
}
