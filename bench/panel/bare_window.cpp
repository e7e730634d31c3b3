// The floor for start-up time: a Qt application that shows one empty window and leaves.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.resize(700, 500);
  window.show();
  // Queued behind the show: the loop runs once, delivering the expose and the first paint.
  QTimer::singleShot(0, &application, &QCoreApplication::quit);
  return application.exec();
}
