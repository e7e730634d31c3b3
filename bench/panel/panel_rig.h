// The window as the program builds it (real services, exceptions reported as the program
// reports them), with the "..." button's dialog answered by a given image as a user's pick
// would be, for the benchmarks that drive the window.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/Unit1.h"
#include "app/app_info.h"
#include "app/exception_reporter.h"
#include "app/form_services.h"
#include "app/message_box.h"
#include "image/image_chooser.h"
#include "panel_measure.h"

namespace vandelor::bench {

class PanelRig {
 public:
  explicit PanelRig(TimedApplication& application)
      : title_(app::ApplicationTitle(QCoreApplication::applicationFilePath())),
        message_boxes_(title_),
        reporter_(title_, app::AuthorEmail(), exception_box_, report_actions_, message_boxes_) {
    application.SetReporter(&reporter_);
  }

  // The window, or nothing (the failure reported) when it cannot be built.
  ::TForm1* Open(std::string image) {
    try {
      app::FormServices services = app::RealFormServices(message_boxes_, reporter_);
      services.choose_image = [image = std::move(image)](const image::DialogRequest&) {
        return std::optional<image::DialogAnswer>({image, 0});
      };
      form_ = std::make_unique<::TForm1>(std::move(services));
    } catch (...) {
      reporter_.Report(std::current_exception());
      return nullptr;
    }
    return form_.get();
  }

 private:
  QString title_;
  app::QtMessageBoxes message_boxes_;
  app::QtExceptionBox exception_box_;
  app::QtReportActions report_actions_;
  app::ExceptionReporter reporter_;
  std::unique_ptr<::TForm1> form_;
};

}  // namespace vandelor::bench
