#include "app/panel.h"

#include <exception>

#include "app/app_info.h"
#include "app/form_services.h"

namespace vandelor::app {

Panel::Panel(int& argc, char** argv)
    : application_(argc, argv),
      title_(ApplicationTitle(QCoreApplication::applicationFilePath())),
      message_boxes_(title_),
      reporter_(title_, AuthorEmail(), exception_box_, report_actions_, message_boxes_) {
  application_.SetReporter(&reporter_);
  try {
    form_ = std::make_unique<TForm1>(RealFormServices(message_boxes_, reporter_));
  } catch (...) {
    reporter_.Report(std::current_exception());
  }
}

}  // namespace vandelor::app
