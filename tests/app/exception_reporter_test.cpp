// The exception box and the bug report: what the user sees and chooses, what the report says.
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <deque>
#include <functional>
#include <stdexcept>

#include "app/app_info.h"
#include "app/application.h"
#include "app/bug_report.h"
#include "app/exception_reporter.h"
#include "fakes.h"
#include "modal_answer.h"

using vandelor::app::ExceptionChoice;
using vandelor::testing::ModalAnswer;
using vandelor::testing::RecordingMessageBoxes;

namespace the_tests {

// Tests the exception reporter through a scripted box and recording actions. Exceptions are thrown
// from named functions and kept as exception_ptr, then handed to Report, and the test checks the
// box's title and text, which choices bring the box back and which end it, the bug report's
// contents and the mail link built from it. init builds fresh fakes and a fresh reporter, so no
// test sees another's answers or recordings. The last two tests drive the real Qt box and report
// view, which ModalAnswer answers once they open modally.
class DiskGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Kept out of line so that it stays a frame of its own: the report's innermost frame, "#0", is
// checked for this name and for a source file and line.
[[gnu::noinline]] void ThrowDiskGoneFromDeepInside() {
  throw DiskGone("the image went away");
}

[[gnu::noinline]] void ThrowSomethingElse() {
  throw std::logic_error("unrelated");
}

// Returns the exception the thrower raised, as the reporter and DescribeError take it; empty only
// when the thrower returns normally.
std::exception_ptr Capture(void (*thrower)()) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return {};
}

}  // namespace the_tests

namespace {

// Answers the box with choices given in advance, then with "continue application".
class ScriptedBox final : public vandelor::app::ExceptionBox {
 public:
  // Records each title and text, runs during_ask at most once (it is moved out and cleared before
  // the call, so a nested Report finds it empty), then pops the next scripted answer; with the
  // script used up it answers continue, which ends the reporter's loop.
  ExceptionChoice Ask(const QString& title, const QString& text) override {
    titles << title;
    texts << text;
    if (during_ask) {
      auto action = std::move(during_ask);
      during_ask = nullptr;
      action();
    }
    if (answers.empty()) return ExceptionChoice::kContinueApplication;
    const ExceptionChoice answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<ExceptionChoice> answers;
  std::function<void()> during_ask;
  QStringList titles;
  QStringList texts;
};

class RecordingActions final : public vandelor::app::ReportActions {
 public:
  // url_opens lets a test make opening the mail link fail.
  bool OpenUrl(const QUrl& url) override {
    urls << url;
    return url_opens;
  }
  void ShowReport(const QString& title, const QString& report) override {
    shown_titles << title;
    shown_reports << report;
  }
  void Restart() override { ++restarts; }
  void Close() override { ++closes; }
  bool url_opens = true;
  QList<QUrl> urls;
  QStringList shown_titles;
  QStringList shown_reports;
  int restarts = 0;
  int closes = 0;
};

const QString kRecipient = QStringLiteral("author@example.org");

}  // namespace

class ExceptionReporterTest : public QObject {
  Q_OBJECT

 private:
  ScriptedBox box_;
  RecordingActions actions_;
  RecordingMessageBoxes messages_;
  std::unique_ptr<vandelor::app::ExceptionReporter> reporter_;

 private slots:
  void init() {
    // The members are reassigned in place, so the reporter built below always refers to the same
    // objects; each test starts with no answers, no recordings and no pending action.
    box_ = ScriptedBox();
    actions_ = RecordingActions();
    messages_.shown.clear();
    reporter_ = std::make_unique<vandelor::app::ExceptionReporter>(
        QStringLiteral("vandelor_gui"), kRecipient, box_, actions_, messages_);
  }

  // The rows follow one rule: take what follows the last '/', cut it at its first '.', keep its
  // first letter and lower the rest; so "/x/Vandelor_GUI" gives "Vandelor_gui", "/x.y/Panel.exe"
  // gives "Panel" and "VANDELOR" gives "Vandelor".
  void applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/opt/vandelor/vandelor_gui"
                           << "vandelor_gui";
    QTest::newRow("cut at first full stop") << "/x/vandelor_gui.bin.old"
                                            << "vandelor_gui";
    QTest::newRow("first letter kept, rest lowered") << "/x/Vandelor_GUI"
                                                     << "Vandelor_gui";
    QTest::newRow("full stop in a directory") << "/x.y/Panel.exe"
                                              << "Panel";
    QTest::newRow("no directory") << "VANDELOR"
                                  << "Vandelor";
  }

  void applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(vandelor::app::ApplicationTitle(path), title);
  }

  void boxShowsTheMessageUnderTheApplicationTitle() {
    // With no scripted answers the first Ask gets continue: one box, no report shown, neither
    // restart nor close.
    reporter_->Report(the_tests::Capture(the_tests::ThrowDiskGoneFromDeepInside));
    QCOMPARE(box_.titles, QStringList{QStringLiteral("vandelor_gui")});
    QCOMPARE(box_.texts, QStringList{QStringLiteral(
                             "An error occurred in the application.\n\nthe image went away")});
    QCOMPARE(actions_.restarts + actions_.closes, 0);
    QVERIFY(actions_.shown_reports.isEmpty());
  }

  void reportNamesTypeMessageThrowSiteAndSystem() {
    box_.answers = {ExceptionChoice::kShowBugReport};
    reporter_->Report(the_tests::Capture(the_tests::ThrowDiskGoneFromDeepInside));
    // After the report was shown the box comes back until the user goes on.
    QCOMPARE(box_.texts.size(), 2);
    QCOMPARE(actions_.shown_reports.size(), 1);
    const QString report = actions_.shown_reports[0];
    QVERIFY2(report.contains(QStringLiteral("the_tests::DiskGone")), qPrintable(report));
    QVERIFY(report.contains(QStringLiteral("the image went away")));
    // Besides the type and message the report must carry the Qt runtime version, the program's
    // name and version, a section on the operating system and a list of loaded modules naming both
    // the Qt core library and this test binary.
    QVERIFY(report.contains(QString::fromLatin1(qVersion())));
    QVERIFY(report.contains(QStringLiteral("vandelor GUI 0.5")));
    QVERIFY(report.contains(QStringLiteral("operating system")));
    QVERIFY(report.contains(QStringLiteral("loaded modules")));
    QVERIFY(report.contains(QStringLiteral("libQt6Core.so")));
    QVERIFY(report.contains(QStringLiteral("exception_reporter_test")));
    // The innermost frame is the function that threw, with its source line.
    const QStringList lines = report.split(QLatin1Char('\n'));
    // Stack frames are lines that start with "#" and their number.
    const qsizetype first_frame = lines.indexOf(QRegularExpression(QStringLiteral("^#0 .*")));
    QVERIFY2(first_frame >= 0, qPrintable(report));
    QVERIFY2(lines[first_frame].contains(QStringLiteral("ThrowDiskGoneFromDeepInside")),
             qPrintable(lines[first_frame]));
    QVERIFY2(lines[first_frame].contains(QStringLiteral("exception_reporter_test.cpp:")),
             qPrintable(lines[first_frame]));
  }

  void reportKeepsTheStackOfItsOwnThrow() {
    const std::exception_ptr first = the_tests::Capture(the_tests::ThrowDiskGoneFromDeepInside);
    // Three later throws from another function come in between; the report built from the first
    // exception must still show only its own throw site.
    for (int i = 0; i < 3; ++i) the_tests::Capture(the_tests::ThrowSomethingElse);
    const QString report = vandelor::app::BuildBugReport(vandelor::app::DescribeError(first));
    QVERIFY(report.contains(QStringLiteral("ThrowDiskGoneFromDeepInside")));
    QVERIFY(!report.contains(QStringLiteral("ThrowSomethingElse")));
  }

  void exceptionWithoutMessageIsReportedByType() {
    box_.answers = {ExceptionChoice::kShowBugReport};
    try {
      // An int has no message: the box shows the fixed sentence alone, and the report gives "int"
      // as the exception class.
      throw 42;
    } catch (...) {
      reporter_->Report(std::current_exception());
    }
    QCOMPARE(box_.texts[0], QStringLiteral("An error occurred in the application."));
    QVERIFY(actions_.shown_reports[0].contains(QStringLiteral("exception class  : int")));
  }

  void sendMailsTheReportToTheAuthor() {
    // Send comes first, then Show, so the mailed body can be compared with the shown report for
    // the same error.
    box_.answers = {ExceptionChoice::kSendBugReport, ExceptionChoice::kShowBugReport};
    reporter_->Report(the_tests::Capture(the_tests::ThrowDiskGoneFromDeepInside));
    QCOMPARE(actions_.urls.size(), 1);
    QVERIFY(messages_.shown.isEmpty());
    const QUrl url = actions_.urls[0];
    QCOMPARE(url.scheme(), QStringLiteral("mailto"));
    QCOMPARE(url.path(), kRecipient);
    const QUrlQuery query(url);
    QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
             QStringLiteral("bug report"));
    QString sent = query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
    // The body is sent with CRLF line ends; turning them back into LF must give the shown report
    // exactly.
    QVERIFY(sent.contains(QStringLiteral("\r\n")));
    sent.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // The same report, built once for both.
    QCOMPARE(sent, actions_.shown_reports[0]);
  }

  void mailLinkKeepsCharactersThatMeanSomethingInALink() {
    // Left as they are, & = # ? + and % would split the query, end it or be decoded as something
    // else; the decoded body must come back whole, with its newline as CRLF, and the encoded link
    // must hold no raw space.
    const QString report = QStringLiteral("a&b=c #d ?e +f %g\nline");
    const QUrl url = vandelor::app::BugReportMailUrl(kRecipient, report);
    QVERIFY(url.isValid());
    QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded),
             QStringLiteral("a&b=c #d ?e +f %g\r\nline"));
    QVERIFY(!url.toEncoded().contains(' '));
  }

  void failedSendSaysSo() {
    // The link does not open: a single message says so, and the box comes back once, its second
    // Ask answered with continue.
    actions_.url_opens = false;
    box_.answers = {ExceptionChoice::kSendBugReport};
    reporter_->Report(the_tests::Capture(the_tests::ThrowDiskGoneFromDeepInside));
    QCOMPARE(messages_.shown,
             QStringList{QStringLiteral("Sorry, sending the bug report didn't work.")});
    QCOMPARE(box_.texts.size(), 2);
  }

  void restartAndCloseEndTheBox_data() {
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("restarts");
    QTest::addColumn<int>("closes");
    QTest::newRow("continue") << int(ExceptionChoice::kContinueApplication) << 0 << 0;
    QTest::newRow("restart") << int(ExceptionChoice::kRestartApplication) << 1 << 0;
    QTest::newRow("close") << int(ExceptionChoice::kCloseApplication) << 0 << 1;
  }

  void restartAndCloseEndTheBox() {
    QFETCH(int, choice);
    QFETCH(int, restarts);
    QFETCH(int, closes);
    // The Send after the row's choice is never reached: continue, restart and close each end the
    // box after one Ask, so no link is opened; the row gives how many restarts and closes that
    // choice causes.
    box_.answers = {ExceptionChoice(choice), ExceptionChoice::kSendBugReport};
    reporter_->Report(the_tests::Capture(the_tests::ThrowDiskGoneFromDeepInside));
    QCOMPARE(box_.texts.size(), 1);
    QCOMPARE(actions_.restarts, restarts);
    QCOMPARE(actions_.closes, closes);
    QVERIFY(actions_.urls.isEmpty());
  }

  void errorWhileTheBoxIsOpenWaitsForItsTurn() {
    // The second error is reported while the first box is open; it must wait until that box is
    // answered with continue and then come as the second box, not inside the first.
    box_.during_ask = [this] {
      reporter_->Report(the_tests::Capture(the_tests::ThrowSomethingElse));
      // Not shown inside the open box.
      QCOMPARE(box_.texts.size(), 1);
    };
    reporter_->Report(the_tests::Capture(the_tests::ThrowDiskGoneFromDeepInside));
    QCOMPARE(box_.texts.size(), 2);
    QVERIFY(box_.texts[0].endsWith(QStringLiteral("the image went away")));
    QVERIFY(box_.texts[1].endsWith(QStringLiteral("unrelated")));
  }

  void realBoxOffersTheFiveChoices_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("choice");
    QTest::newRow("send") << "send bug report" << int(ExceptionChoice::kSendBugReport);
    QTest::newRow("show") << "show bug report" << int(ExceptionChoice::kShowBugReport);
    QTest::newRow("continue") << "continue application"
                              << int(ExceptionChoice::kContinueApplication);
    QTest::newRow("restart") << "restart application" << int(ExceptionChoice::kRestartApplication);
    QTest::newRow("close") << "close application" << int(ExceptionChoice::kCloseApplication);
  }

  void realBoxOffersTheFiveChoices() {
    QFETCH(QString, button);
    QFETCH(int, choice);
    QStringList captions;
    QString title;
    QString text;
    // When the QMessageBox that Ask opens appears, its title, text and captions are read and the
    // button captioned as in the row is clicked; the test then requires Failure() to be empty.
    auto answered =
        ModalAnswer::When<QMessageBox>(QStringLiteral("the exception box"), [&](QMessageBox* box) {
          title = box->windowTitle();
          text = box->text();
          for (QAbstractButton* b : box->buttons()) captions << b->text();
          for (QAbstractButton* b : box->buttons()) {
            if (b->text() == button) b->click();
          }
        });
    vandelor::app::QtExceptionBox real;
    const int answer = int(real.Ask(QStringLiteral("vandelor_gui"), QStringLiteral("boom")));
    QVERIFY2(answered->Failure().isEmpty(), qPrintable(answered->Failure()));
    QCOMPARE(answer, choice);
    QCOMPARE(title, QStringLiteral("vandelor_gui"));
    QCOMPARE(text, QStringLiteral("boom"));
    // Sorted so that the check does not depend on the order of the buttons.
    captions.sort();
    QCOMPARE(captions, QStringList({"close application", "continue application",
                                    "restart application", "send bug report", "show bug report"}));
  }

  void realReportViewIsReadOnlyText() {
    QString shown;
    bool read_only = false;
    auto answered =
        ModalAnswer::When<QDialog>(QStringLiteral("the report view"), [&](QDialog* dialog) {
          if (auto* view = dialog->findChild<QPlainTextEdit*>()) {
            shown = view->toPlainText();
            // Read-only and yet selectable by mouse: the report can be copied but not edited.
            read_only =
                view->isReadOnly() && (view->textInteractionFlags() & Qt::TextSelectableByMouse);
          }
          dialog->close();
        });
    vandelor::app::QtReportActions().ShowReport(QStringLiteral("vandelor_gui"),
                                                QStringLiteral("line 1\nline 2"));
    QVERIFY2(answered->Failure().isEmpty(), qPrintable(answered->Failure()));
    QCOMPARE(shown, QStringLiteral("line 1\nline 2"));
    QVERIFY(read_only);
  }
};

int main(int argc, char** argv) {
  // The tests run inside the program's own Application object rather than a plain QApplication, so
  // the real box and report view are created under it.
  vandelor::app::Application application(argc, argv);
  ExceptionReporterTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "exception_reporter_test.moc"
