#include "app/application.h"

#include <QThread>
#include <cstdio>
#include <exception>

#include "app/bug_report.h"

namespace vandelor::app {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    if (reporter_ != nullptr && QThread::currentThread() != thread()) {
      // The box is a window, and windows belong to the main thread: the report goes there.
      QMetaObject::invokeMethod(
          this, [this, error = std::current_exception()] { reporter_->Report(error); },
          Qt::QueuedConnection);
    } else if (reporter_ != nullptr) {
      reporter_->Report(std::current_exception());
    } else {
      const ErrorDescription error = DescribeError(std::current_exception());
      std::fprintf(stderr, "unhandled %s: %s\n", qPrintable(error.type), qPrintable(error.message));
    }
    return false;
  }
}

}  // namespace vandelor::app
