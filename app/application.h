// The application object: runs the event loop and hands every exception that a handler lets
// escape to the reporter, so none crosses the event loop and the program goes on.
#pragma once

#include <QApplication>

#include "app/error_reporter.h"

namespace vandelor::app {

class Application : public QApplication {
  Q_OBJECT

 public:
  Application(int& argc, char** argv);

  // Without a reporter, escaped exceptions are written to standard error.
  void SetReporter(ErrorReporter* reporter) { reporter_ = reporter; }

  bool notify(QObject* receiver, QEvent* event) override;

 private:
  ErrorReporter* reporter_ = nullptr;
};

}  // namespace vandelor::app
