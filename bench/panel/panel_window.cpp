// The panel's start-up path up to its shown window, then leaves: the same objects main()
// builds, in the same order, so the time is what a user waits for before the window appears.
#include <QTimer>
#include <cstdlib>

#include "app/exception_reporter.h"
#include "app/panel.h"

int main(int argc, char** argv) {
  using namespace vandelor::app;
  InstallTerminateHandler();
  Panel panel(argc, argv);
  if (panel.form() == nullptr) return EXIT_FAILURE;
  panel.form()->show();
  QTimer::singleShot(0, &panel.application(), &QCoreApplication::quit);
  return panel.application().exec();
}
