// The panel's start-up path up to its shown window, then leaves: the same objects main()
// builds, in the same order, so the time is what a user waits for before the window appears.
#include <QTimer>
#include <exception>
#include <memory>

#include "app/Unit1.h"
#include "app/app_info.h"
#include "app/application.h"
#include "app/exception_reporter.h"
#include "app/form_services.h"
#include "app/message_box.h"

int main(int argc, char** argv) {
  using namespace vandelor::app;
  InstallTerminateHandler();
  Application application(argc, argv);
  const QString title = ApplicationTitle(QCoreApplication::applicationFilePath());
  QtMessageBoxes message_boxes(title);
  QtExceptionBox exception_box;
  QtReportActions report_actions;
  ExceptionReporter reporter(title, AuthorEmail(), exception_box, report_actions, message_boxes);
  application.SetReporter(&reporter);

  std::unique_ptr<TForm1> form;
  try {
    form = std::make_unique<TForm1>(RealFormServices(message_boxes, reporter));
  } catch (...) {
    reporter.Report(std::current_exception());
    return EXIT_FAILURE;
  }
  form->show();
  QTimer::singleShot(0, &application, &QCoreApplication::quit);
  return application.exec();
}
