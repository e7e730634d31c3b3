#include <cstdlib>

#include "app/exception_reporter.h"
#include "app/panel.h"

int main(int argc, char** argv) {
  using namespace vandelor::app;
  InstallTerminateHandler();
  Panel panel(argc, argv);
  if (panel.form() == nullptr) return EXIT_FAILURE;
  panel.form()->show();
  return panel.application().exec();
}
