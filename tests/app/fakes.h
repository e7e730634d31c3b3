// Stand-ins for what the window takes from outside, for the window's tests.
#pragma once

#include <QString>
#include <QStringList>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/error_reporter.h"
#include "app/form_services.h"
#include "app/message_box.h"
#include "platform/files.h"

namespace vandelor::testing {

// Keeps each text passed to Show, in order, in `shown` instead of displaying it, so a test can
// compare what the user would have seen.
class RecordingMessageBoxes final : public app::MessageBoxes {
 public:
  void Show(const QString& text) override { shown.append(text); }
  QStringList shown;
};

struct ReportedError {
  std::string type;
  std::string message;
};

class RecordingReporter final : public app::ErrorReporter {
 public:
  // Rethrows the stored exception to sort it: a std::exception is kept with its dynamic type name
  // from typeid, whose text the implementation chooses, and its what(); anything else is kept as
  // "?" with an empty message.
  void Report(std::exception_ptr error) noexcept override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back({typeid(e).name(), e.what()});
    } catch (...) {
      reported.push_back({"?", ""});
    }
  }
  std::vector<ReportedError> reported;
};

inline std::tm FixedTime() {
  // Value-initialized, so tm_isdst and the unset fields are zero; tm_year counts from 1900 and
  // tm_mon from 0, so 2 is the third month.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  return t;
}

// The window's services on a scratch directory, with a machine named "testhost" at
// 192.0.2.44.
inline app::FormServices TestServices(const std::string& directory,
                                      app::MessageBoxes& message_boxes,
                                      app::ErrorReporter& reporter) {
  app::FormServices services;
  services.message_boxes = &message_boxes;
  // Only file access is real; the clock, address and machine name are fixed so that results repeat
  // from run to run.
  services.files = &platform::RealFiles();
  services.clock = [] { return FixedTime(); };
  services.local_address = [] { return std::string("192.0.2.44"); };
  services.computer_name = [] { return std::string("testhost"); };
  services.application_directory = directory;
  services.reporter = &reporter;
  return services;
}

}  // namespace vandelor::testing
