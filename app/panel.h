// The panel's start-up: the application object, the error reporting it runs under, and the
// main window, built in that order.
#pragma once

#include <QString>
#include <memory>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/exception_reporter.h"
#include "app/message_box.h"

namespace vandelor::app {

class Panel {
 public:
  Panel(int& argc, char** argv);

  // The main window, or null when building it failed (the error has been reported).
  TForm1* form() const { return form_.get(); }
  Application& application() { return application_; }

 private:
  // Declared in the order they are built; the window, last, goes first.
  Application application_;
  QString title_;
  QtMessageBoxes message_boxes_;
  QtExceptionBox exception_box_;
  QtReportActions report_actions_;
  ExceptionReporter reporter_;
  std::unique_ptr<TForm1> form_;
};

}  // namespace vandelor::app
