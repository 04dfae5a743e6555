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
  QTimer::singleShot(std::atoi(argv[2]), [&] {
    std::ofstream(marker) << "closed\n";
    app.quit();
  });
  return app.exec();
}
