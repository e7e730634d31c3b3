#include <QString>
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

  std::unique_ptr<TForm1> Form1;
  try {
    Form1 = std::make_unique<TForm1>(RealFormServices(message_boxes, reporter));
  } catch (...) {
    reporter.Report(std::current_exception());
    return EXIT_FAILURE;
  }
  Form1->show();
  return application.exec();
}
