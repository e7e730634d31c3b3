#include "app/exception_reporter.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/bug_report.h"

namespace vandelor::app {

QUrl BugReportMailUrl(const QString& recipient, const QString& report) {
  QString body = report;
  // Line breaks in a mailto body are CR LF.
  body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  body.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  const QByteArray encoded = "mailto:" + QUrl::toPercentEncoding(recipient, "@") +
                             "?subject=bug%20report&body=" + QUrl::toPercentEncoding(body);
  return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

ExceptionReporter::ExceptionReporter(QString title, QString recipient, ExceptionBox& box,
                                     ReportActions& actions, MessageBoxes& message_boxes)
    : title_(std::move(title)),
      recipient_(std::move(recipient)),
      box_(box),
      actions_(actions),
      message_boxes_(message_boxes) {}

void ExceptionReporter::Report(std::exception_ptr error) noexcept {
  if (reporting_) {
    // A handler run by the open box's event loop failed too; it gets its turn afterwards.
    try {
      waiting_.push_back(std::move(error));
    } catch (...) {
      std::fputs("an error occurred while another was being reported\n", stderr);
    }
    return;
  }
  reporting_ = true;
  try {
    Handle(error);
    while (!waiting_.empty()) {
      const std::exception_ptr next = waiting_.front();
      waiting_.pop_front();
      Handle(next);
    }
  } catch (...) {
    std::fputs("the exception box itself failed\n", stderr);
  }
  reporting_ = false;
}

void ExceptionReporter::Handle(const std::exception_ptr& error) {
  const ErrorDescription description = DescribeError(error);
  QString text = QString::fromLatin1(kExceptionText);
  if (!description.message.isEmpty()) text += QStringLiteral("\n\n") + description.message;
  std::optional<QString> report;
  auto bug_report = [&]() -> const QString& {
    if (!report) report = BuildBugReport(description);
    return *report;
  };
  for (;;) {
    switch (box_.Ask(title_, text)) {
      case ExceptionChoice::kSendBugReport:
        if (!actions_.OpenUrl(BugReportMailUrl(recipient_, bug_report()))) {
          message_boxes_.Show(QString::fromLatin1(kSendFailedText));
        }
        break;
      case ExceptionChoice::kShowBugReport:
        actions_.ShowReport(title_, bug_report());
        break;
      case ExceptionChoice::kContinueApplication:
        return;
      case ExceptionChoice::kRestartApplication:
        actions_.Restart();
        return;
      case ExceptionChoice::kCloseApplication:
        actions_.Close();
        return;
    }
  }
}

ExceptionChoice QtExceptionBox::Ask(const QString& title, const QString& text) {
  CentredBox<QMessageBox> box(QMessageBox::Critical, title, text, QMessageBox::NoButton,
                              BoxOwner());
  QPushButton* send = box.addButton(QStringLiteral("send bug report"), QMessageBox::ActionRole);
  QPushButton* show = box.addButton(QStringLiteral("show bug report"), QMessageBox::ActionRole);
  QPushButton* go_on =
      box.addButton(QStringLiteral("continue application"), QMessageBox::ActionRole);
  QPushButton* restart =
      box.addButton(QStringLiteral("restart application"), QMessageBox::ActionRole);
  QPushButton* close = box.addButton(QStringLiteral("close application"), QMessageBox::ActionRole);
  box.setDefaultButton(go_on);
  box.setEscapeButton(go_on);
  box.exec();
  const QAbstractButton* clicked = box.clickedButton();
  if (clicked == send) return ExceptionChoice::kSendBugReport;
  if (clicked == show) return ExceptionChoice::kShowBugReport;
  if (clicked == restart) return ExceptionChoice::kRestartApplication;
  if (clicked == close) return ExceptionChoice::kCloseApplication;
  return ExceptionChoice::kContinueApplication;
}

bool QtReportActions::OpenUrl(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

void QtReportActions::ShowReport(const QString& title, const QString& report) {
  CentredBox<QDialog> dialog(BoxOwner());
  dialog.setWindowTitle(title + QStringLiteral(" - bug report"));
  auto* layout = new QVBoxLayout(&dialog);
  auto* text = new QPlainTextEdit(report, &dialog);
  text->setReadOnly(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.resize(800, 560);
  dialog.exec();
}

void QtReportActions::Restart() {
  // The running image, even if its file has been replaced since it started.
  QProcess::startDetached(QStringLiteral("/proc/self/exe"), {});
  Close();
}

void QtReportActions::Close() {
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

void InstallTerminateHandler() {
  std::set_terminate([] {
    if (const std::exception_ptr error = std::current_exception()) {
      const QByteArray report = BuildBugReport(DescribeError(error)).toLocal8Bit();
      std::fprintf(stderr, "%s\n%s\n", kExceptionText, report.constData());
    }
    std::abort();
  });
}

}  // namespace vandelor::app
