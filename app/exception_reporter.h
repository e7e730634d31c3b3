// The exception box: every error that no handler catches ends up here, and the user chooses
// whether to send or read the bug report and whether the program goes on.
#pragma once

#include <QString>
#include <QUrl>
#include <deque>
#include <exception>

#include "app/error_reporter.h"
#include "app/message_box.h"

namespace vandelor::app {

enum class ExceptionChoice {
  kSendBugReport,
  kShowBugReport,
  kContinueApplication,
  kRestartApplication,
  kCloseApplication,
};

// The box itself: title, text and the five choices. Tests answer it in advance.
class ExceptionBox {
 public:
  virtual ~ExceptionBox() = default;
  virtual ExceptionChoice Ask(const QString& title, const QString& text) = 0;
};

// What the choices do outside the box.
class ReportActions {
 public:
  virtual ~ReportActions() = default;
  // Hands the link to the desktop's mail program; false when nothing took it.
  virtual bool OpenUrl(const QUrl& url) = 0;
  virtual void ShowReport(const QString& title, const QString& report) = 0;
  // Start the program anew and end this one; end this one. The real ones do not return.
  virtual void Restart() = 0;
  virtual void Close() = 0;
};

inline constexpr char kExceptionText[] = "An error occurred in the application.";
inline constexpr char kSendFailedText[] = "Sorry, sending the bug report didn't work.";

// A mailto link to `recipient` with the subject "bug report" and the report as its body.
QUrl BugReportMailUrl(const QString& recipient, const QString& report);

class ExceptionReporter final : public ErrorReporter {
 public:
  ExceptionReporter(QString title, QString recipient, ExceptionBox& box, ReportActions& actions,
                    MessageBoxes& message_boxes);

  // Shows the box until the user continues, restarts or closes. An error raised while a box
  // is open waits and gets its own box once the current one is done.
  void Report(std::exception_ptr error) noexcept override;

 private:
  void Handle(const std::exception_ptr& error);

  QString title_;
  QString recipient_;
  ExceptionBox& box_;
  ReportActions& actions_;
  MessageBoxes& message_boxes_;
  bool reporting_ = false;
  std::deque<std::exception_ptr> waiting_;
};

// The real box and actions, on Qt.
class QtExceptionBox final : public ExceptionBox {
 public:
  ExceptionChoice Ask(const QString& title, const QString& text) override;
};

class QtReportActions final : public ReportActions {
 public:
  bool OpenUrl(const QUrl& url) override;
  void ShowReport(const QString& title, const QString& report) override;
  [[noreturn]] void Restart() override;
  [[noreturn]] void Close() override;
};

// For errors that escape everything else (a noexcept boundary, a destructor): writes the bug
// report to standard error before the program aborts.
void InstallTerminateHandler();

}  // namespace vandelor::app
