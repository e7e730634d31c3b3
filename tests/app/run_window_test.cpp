// The window's "...", Start and Stop: through a fake console host for the paths that need a
// fault or precise control, and one whole run with real tmux and the tests' console program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/exception_reporter.h"
#include "config/decimal_text.h"
#include "fakes.h"
#include "modal_answer.h"
#include "platform/console_host.h"
#include "platform/process.h"
#include "target/run_control.h"
#include "tests/target/fakes.h"

using vandelor::image::DialogAnswer;
using vandelor::image::DialogRequest;
using vandelor::platform::ConsoleWindow;
using vandelor::testing::FakeHost;
using vandelor::testing::ModalAnswer;
using vandelor::testing::RecordingMessageBoxes;
using vandelor::testing::RecordingReporter;
using vandelor::testing::TestServices;
using State = vandelor::target::RunController::State;

namespace {

class FakeSizes final : public vandelor::platform::FileSizes {
 public:
  std::map<std::string, std::int64_t> files;
  std::optional<std::int64_t> EntrySize(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// The exception box as the user meets it: it runs an event loop of its own while it waits for
// an answer, then continues the program. It notes whether the window was still there.
class ReadingBox final : public vandelor::app::ExceptionBox {
 public:
  vandelor::app::ExceptionChoice Ask(const QString&, const QString& text) override {
    texts << text;
    seen << (window->isVisible() ? "window shown" : "window closed");
    QEventLoop reading;
    QTimer::singleShot(600, &reading, &QEventLoop::quit);
    reading.exec();
    seen << (window->isVisible() ? "window shown" : "window closed");
    return vandelor::app::ExceptionChoice::kContinueApplication;
  }
  QWidget* window = nullptr;
  QStringList texts;
  QStringList seen;
};

// A console host that does not answer: calls wait until the test opens the gate, or give up
// after tmux's own time limit, as a tmux client does.
class NotAnswering {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; }))
      throw vandelor::platform::ConsoleHostError("tmux failed: tmux did not finish in time");
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

pid_t SleepingChild() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// Lets a tmux server the test stopped go on, and ends it, however the test ends.
struct StoppedServerGuard {
  vandelor::platform::TmuxConsoleHost& host;
  pid_t& server;
  ~StoppedServerGuard() {
    if (server > 0) ::kill(server, SIGCONT);
    host.KillServer();
  }
};

class NoActions final : public vandelor::app::ReportActions {
 public:
  bool OpenUrl(const QUrl&) override { return false; }
  void ShowReport(const QString&, const QString&) override {}
  void Restart() override {}
  void Close() override {}
};

}  // namespace

class RunWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  RecordingMessageBoxes boxes_;
  RecordingReporter reporter_;
  FakeHost host_;
  FakeSizes sizes_;
  std::vector<std::uint32_t> killed_;
  bool kill_throws_ = false;
  std::deque<std::optional<DialogAnswer>> answers_;
  std::vector<DialogRequest> asked_;

  std::string Dir() const { return (dir_->path() + QLatin1Char('/')).toStdString(); }

  // The process of the target's console window; 0 when there is no such window, with tmux's
  // own words in `why` when tmux failed (its server gone, say), which the test then fails
  // with, rather than with an exception QtTest can only call unhandled.
  std::uint32_t TargetOwner(vandelor::platform::TmuxConsoleHost& host, std::string& why) const {
    why.clear();
    try {
      for (const auto& w : host.Windows())
        if (w.title == TargetPath()) return w.owner;
      why = "no console window is named " + TargetPath();
    } catch (const std::exception& e) {
      why = e.what();
    }
    return 0;
  }
  std::string TargetPath() const { return Dir() + "vandelor"; }

  std::unique_ptr<TForm1> NewForm(vandelor::app::ErrorReporter* reporter = nullptr) {
    auto services = TestServices(Dir(), boxes_, reporter_);
    if (reporter != nullptr) services.reporter = reporter;
    services.console_host = &host_;
    // The fake answers at once; a loaded machine must not make its answer come a pass late,
    // which tests that count captures would take for a capture at the wrong time.
    services.capture_patience = std::chrono::seconds(2);
    services.file_sizes = &sizes_;
    services.end_process = [this](const vandelor::platform::ProcessIdentity& process) {
      killed_.push_back(process.pid);
      if (kill_throws_)
        throw std::system_error(EPERM, std::system_category(),
                                "Cannot end process " + std::to_string(process.pid));
      return process.pid != 0;
    };
    services.choose_image = [this](const DialogRequest& request) {
      asked_.push_back(request);
      auto answer = answers_.front();
      answers_.pop_front();
      return answer;
    };
    auto form = std::make_unique<TForm1>(services);
    form->show();
    return form;
  }

  // Fields that pass every check, and a host on which the target shows up when started.
  void ReadyToStart(TForm1& form) {
    form.txtfile->setText(QStringLiteral("/srv/disk.img"));
    form.txtsize->setText(QStringLiteral("4"));
    form.txtcapacity->setText(QStringLiteral("8192"));
    host_.Set([this] {
      host_.window_on_start = ConsoleWindow{"@1", TargetPath(), 4242};
      host_.texts["@1"] = "target up\ncount 1\n\n";
    });
  }

  static bool ServerRuns(const std::string& socket) {
    const auto r = vandelor::platform::RunProgram(
        {"tmux", "-L", socket, "-f", "/dev/null", "list-sessions"}, {{"TMUX", "TMUX_PANE"}});
    return r.exit_code == 0;
  }

  void StartAndWaitForMirror(TForm1& form) {
    QTest::mouseClick(form.btnstart, Qt::LeftButton);
    QTRY_COMPARE(form.RunControl().state(), State::Mirroring);
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    boxes_.shown.clear();
    reporter_.reported.clear();
    host_.Reset();
    sizes_.files.clear();
    killed_.clear();
    kill_throws_ = false;
    answers_.clear();
    asked_.clear();
  }

  void chosenImageFillsTheThreeFieldsAndIsProposedNextTime() {
    auto form = NewForm();
    sizes_.files["/srv/disk.img"] = 4294967296LL + 1;
    form->txtsize->setText(QStringLiteral("77"));
    form->txtcapacity->setText(QStringLiteral("1"));
    answers_ = {DialogAnswer{"/srv/disk.img", 1}, std::nullopt};
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(form->txtfile->text(), QStringLiteral("/srv/disk.img"));
    QCOMPARE(form->txtsize->text(), QStringLiteral("4096"));
    QCOMPARE(form->txtcapacity->text(), QStringLiteral("8388608"));

    form->txtfile->setText(QStringLiteral("typed"));
    QTest::mouseClick(form->Button1, Qt::LeftButton);  // cancelled
    QCOMPARE(form->txtfile->text(), QStringLiteral("typed"));
    QCOMPARE(form->txtsize->text(), QStringLiteral("4096"));
    QCOMPARE(asked_.size(), std::size_t(2));
    QCOMPARE(asked_[0].proposed_file, std::string());
    QCOMPARE(asked_[1].proposed_file, std::string("/srv/disk.img"));
    QCOMPARE(asked_[1].filter, std::size_t(1));
  }

  // The toolkit's own dialog: two filter choices shown by their labels alone, still filtering
  // by their patterns, and a typed name of a file that does not exist is taken.
  void fileDialogOffersTheFiltersAndTakesATypedNewName() {
    auto services = TestServices(Dir(), boxes_, reporter_);
    services.console_host = &host_;
    TForm1 form(services);
    form.show();
    const QString typed = dir_->filePath(QStringLiteral("new.img"));
    QStringList shown;
    QStringList patterns;
    QFileDialog::FileMode mode = QFileDialog::ExistingFile;
    bool toolkits_own = false;
    auto answered = ModalAnswer::When<QFileDialog>(
        QStringLiteral("the image dialog"), [&](QFileDialog* dialog) {
          auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
          auto* files = dialog->findChild<QFileSystemModel*>();
          auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
          auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
          if (!types || !files || !name || !buttons) return dialog->reject();
          for (int i = 0; i < types->count(); ++i) shown << types->itemText(i);
          shown << types->currentText();
          patterns << files->nameFilters();
          mode = dialog->fileMode();
          // A desktop's native dialog may refuse the name of a file that does not exist yet.
          toolkits_own = dialog->testOption(QFileDialog::DontUseNativeDialog);
          // As the user picks the second choice, goes to the folder, types the new name into
          // the name box and presses Open. (Setting the name with selectFile() is no stand-in:
          // it leaves the box alone once the box has the keyboard, and Open then only enters
          // the folder.)
          types->setCurrentIndex(1);
          emit types->activated(1);
          patterns << files->nameFilters();
          dialog->setDirectory(dir_->path());
          QTest::keyClicks(name, QStringLiteral("new.img"));
          QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
        });
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QVERIFY2(answered->Failure().isEmpty(), qPrintable(answered->Failure()));
    QCOMPARE(shown, (QStringList{QStringLiteral("img files"), QStringLiteral("all files"),
                                 QStringLiteral("img files")}));
    QCOMPARE(patterns, (QStringList{QStringLiteral("*.img"), QStringLiteral("*")}));
    QCOMPARE(mode, QFileDialog::AnyFile);
    QVERIFY(toolkits_own);
    QCOMPARE(form.txtfile->text(), typed);
    QCOMPARE(form.txtsize->text(), QStringLiteral("0"));
    QCOMPARE(form.txtcapacity->text(), QStringLiteral("0"));

    QStringList proposed;
    QString proposed_filter;
    QStringList proposed_patterns;
    answered = ModalAnswer::When<QFileDialog>(
        QStringLiteral("the image dialog, opened again"), [&](QFileDialog* dialog) {
          proposed = dialog->selectedFiles();
          if (auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
            proposed_filter = types->currentText();
          }
          if (auto* files = dialog->findChild<QFileSystemModel*>()) {
            proposed_patterns = files->nameFilters();
          }
          dialog->reject();
        });
    form.txtsize->setText(QStringLiteral("5"));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QVERIFY2(answered->Failure().isEmpty(), qPrintable(answered->Failure()));
    QCOMPARE(proposed, QStringList{typed});
    QCOMPARE(proposed_filter, QStringLiteral("all files"));
    QCOMPARE(proposed_patterns, QStringList{QStringLiteral("*")});
    QCOMPARE(form.txtsize->text(), QStringLiteral("5"));
  }

  void startWithoutAFileOnlySaysSo() {
    auto form = NewForm();
    form->Memo1->setPlainText(QStringLiteral("old"));
    QTest::mouseClick(form->btnstart, Qt::LeftButton);
    QCOMPARE(boxes_.shown, QStringList{QStringLiteral("file is empty")});
    QCOMPARE(form->Memo1->toPlainText(), QString());
    QVERIFY(host_.starts.empty());
    QVERIFY(form->btnstart->isEnabled());
  }

  void aSizeThatIsNoNumberReachesTheReporter() {
    auto form = NewForm();
    ReadyToStart(*form);
    form->txtsize->setText(QStringLiteral("big"));
    form->txtcapacity->clear();
    QTest::mouseClick(form->btnstart, Qt::LeftButton);
    QCOMPARE(reporter_.reported.size(), std::size_t(1));
    QCOMPARE(reporter_.reported[0].message, std::string("'big' is not a valid integer value"));
    QVERIFY(!QFile::exists(dir_->filePath(QStringLiteral("config.xml"))));
    QVERIFY(host_.starts.empty());
  }

  void startWritesTheConfigMirrorsTheConsoleAndStopEndsTheTarget() {
    auto form = NewForm();
    ReadyToStart(*form);
    form->txtcapacity->clear();
    QTest::mouseClick(form->btnstart, Qt::LeftButton);
    QCOMPARE(form->txtcapacity->text(), QStringLiteral("8192"));
    QVERIFY(QFile::exists(dir_->filePath(QStringLiteral("config.xml"))));
    QCOMPARE(host_.starts.size(), std::size_t(1));
    QCOMPARE(host_.starts[0].first, TargetPath());
    QCOMPARE(host_.starts[0].second, Dir());
    QVERIFY(form->btnstart->isEnabled());  // not before the 500 ms have passed

    QTRY_COMPARE(form->Memo1->toPlainText(), QStringLiteral("target up\ncount 1"));
    QVERIFY(!form->btnstart->isEnabled());
    QVERIFY(form->btnstop->isEnabled());

    host_.Set([this] { host_.texts["@1"] = "target up\ncount 1\ncount 2\n"; });
    QTRY_COMPARE(form->Memo1->toPlainText(), QStringLiteral("target up\ncount 1\ncount 2"));

    QTest::mouseClick(form->btnstop, Qt::LeftButton);
    QVERIFY(form->RunControl().StopRequested());
    QVERIFY(form->btnstart->isEnabled());
    QVERIFY(!form->btnstop->isEnabled());
    QTRY_COMPARE(form->Memo1->toPlainText(),
                 QStringLiteral("target up\ncount 1\ncount 2\nprocess terminated"));
    QCOMPARE(killed_, std::vector<std::uint32_t>{4242});
    QVERIFY(reporter_.reported.empty());
  }

  void aMissingTargetWindowLeavesTheButtonsRunning() {
    auto form = NewForm();
    ReadyToStart(*form);
    host_.window_on_start.reset();
    QTest::mouseClick(form->btnstart, Qt::LeftButton);
    QTRY_COMPARE(form->Memo1->toPlainText(),
                 QStringLiteral("process created\ncould not retrieve handle"));
    QVERIFY(form->btnstop->isEnabled());
    QTest::mouseClick(form->btnstop, Qt::LeftButton);
    QVERIFY(form->btnstart->isEnabled());
    QTest::qWait(700);
    QVERIFY(killed_.empty());
  }

  // config.xml as the user left it: the window's own layout, with CHAP secrets set by hand.
  static QByteArray ConfigWithSecrets(const char* target_pwd) {
    return QByteArray(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
               "<root app=\"vandelor\" time=\"\">\r\n"
               "  <console ip=\"\" port=\"3260\" debug_level=\"1\"/>\r\n"
               "  <target name=\"vandelor\" ip=\"127.0.0.1\" port=\"3260\" portal=\"1\">\r\n"
               "    <host name=\"iqn-testhost\" target_pwd=\"") +
           target_pwd +
           "\" initiator_pwd=\"by-hand-two-2\">\r\n"
           "      <lun id=\"0\" type=\"0\" path=\"/srv/disk.img\" capacity=\"8192\"/>\r\n"
           "    </host>\r\n"
           "  </target>\r\n"
           "</root>\r\n";
  }

  QByteArray ConfigOnDisk() const {
    QFile file(dir_->filePath(QStringLiteral("config.xml")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot be read)");
  }

  void WriteConfigOnDisk(const QByteArray& text) const {
    QFile file(dir_->filePath(QStringLiteral("config.xml")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
  }

  // What the user set in config.xml by hand survives Start, whether Start runs the target with
  // it, refuses the window's values, or cannot read the file.
  void startKeepsWhatTheWindowDoesNotShow() {
    auto form = NewForm();  // no config.xml yet: the window has nothing to keep
    ReadyToStart(*form);
    auto* start = form->findChild<QPushButton*>(QStringLiteral("btnstart"));
    auto* stop = form->findChild<QPushButton*>(QStringLiteral("btnstop"));
    auto* capacity = form->findChild<QLineEdit*>(QStringLiteral("txtcapacity"));
    auto* size = form->findChild<QLineEdit*>(QStringLiteral("txtsize"));
    auto* initiator = form->findChild<QLineEdit*>(QStringLiteral("txtinitiator"));
    QVERIFY(start && stop && capacity && size && initiator);

    // Set by hand while the window is open: Start runs the target with it, in a private file.
    WriteConfigOnDisk(ConfigWithSecrets("by-hand-one-1"));
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(boxes_.shown, QStringList());
    QCOMPARE(host_.starts.size(), std::size_t(1));
    const QByteArray kept = ConfigOnDisk();
    QVERIFY2(kept.contains(R"(target_pwd="by-hand-one-1" initiator_pwd="by-hand-two-2")"),
             kept.constData());
    QCOMPARE(QFile(dir_->filePath(QStringLiteral("config.xml"))).permissions() & 0x0077,
             QFileDevice::Permissions());
    QTRY_VERIFY(stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral("process terminated")));

    // A refused Start (an image of 1 MiB; a control character pasted into a box) leaves the
    // file alone and starts nothing.
    capacity->setText(QStringLiteral("0"));
    size->setText(QStringLiteral("1"));
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(boxes_.shown, QStringList{QStringLiteral("capacity=0")});
    capacity->setText(QStringLiteral("8192"));
    size->setText(QStringLiteral("4"));
    initiator->setText(QStringLiteral("iqn-a") + QChar(0x1B));
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(boxes_.shown.size(), 2);
    QVERIFY2(boxes_.shown[1].startsWith(QStringLiteral("Initiator IQN holds")),
             qPrintable(boxes_.shown[1]));
    QCOMPARE(ConfigOnDisk(), kept);
    QCOMPARE(host_.starts.size(), std::size_t(1));

    // A file that does not parse (a bare '&' in a secret) is left as it is; the box says why
    // and where, and shows no secret.
    initiator->setText(QStringLiteral("iqn-testhost"));
    const QByteArray broken = ConfigWithSecrets("by-hand & one");
    WriteConfigOnDisk(broken);
    boxes_.shown.clear();
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(boxes_.shown.size(), 1);
    QVERIFY2(boxes_.shown[0].contains(QStringLiteral("not well-formed XML")) &&
                 boxes_.shown[0].contains(QStringLiteral("\nLine: 5\n")) &&
                 !boxes_.shown[0].contains(QStringLiteral("by-hand")),
             qPrintable(boxes_.shown[0]));
    QCOMPARE(ConfigOnDisk(), broken);
    QCOMPARE(host_.starts.size(), std::size_t(1));
    QVERIFY(start->isEnabled());
    QVERIFY(reporter_.reported.empty());
  }

  void aFailedStartShowsTheSystemText() {
    auto form = NewForm();
    ReadyToStart(*form);
    host_.start_result = {ENOENT, "No such file or directory", {}};
    QTest::mouseClick(form->btnstart, Qt::LeftButton);
    QCOMPARE(boxes_.shown, QStringList{QStringLiteral("No such file or directory")});
    QVERIFY(form->btnstart->isEnabled());
    QVERIFY(!form->btnstop->isEnabled());
  }

  void aFailingCaptureIsReportedAndTheTargetRunsOnUnwatched() {
    auto form = NewForm();
    ReadyToStart(*form);
    StartAndWaitForMirror(*form);
    host_.Set([this] {
      host_.on_capture = [] { throw std::runtime_error("tmux cannot read window @1"); };
    });
    QTRY_COMPARE(reporter_.reported.size(), std::size_t(1));
    QCOMPARE(reporter_.reported[0].message, std::string("tmux cannot read window @1"));
    QCOMPARE(form->RunControl().state(), State::RunningUnwatched);
    QVERIFY(form->btnstop->isEnabled());
    QTest::mouseClick(form->btnstop, Qt::LeftButton);
    QTest::qWait(700);
    QVERIFY(killed_.empty());
    QVERIFY(form->btnstart->isEnabled());
  }

  void anUnchangedConsoleKeepsTheUsersSelection() {
    auto form = NewForm();
    ReadyToStart(*form);
    StartAndWaitForMirror(*form);
    form->Memo1->selectAll();
    const int captures = host_.capture_calls;
    QTRY_VERIFY_WITH_TIMEOUT(host_.capture_calls >= captures + 2, 5000);
    QCOMPARE(form->Memo1->textCursor().selectedText(), QStringLiteral("target up\u2029count 1"));
    QTest::mouseClick(form->btnstop, Qt::LeftButton);
    QTRY_VERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral("process terminated")));
  }

  void closingWhileMirroringWaitsForStop() {
    auto form = NewForm();
    ReadyToStart(*form);
    StartAndWaitForMirror(*form);
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    const int captures = host_.capture_calls;
    QTRY_VERIFY(host_.capture_calls > captures);  // the mirror goes on
    QTest::mouseClick(form->btnstop, Qt::LeftButton);
    QTRY_VERIFY(!form->isVisible());
    QVERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral("process terminated")));
  }

  // A failure after the user asked to close: the report comes first, with the window still
  // there, and the window closes once the report has been answered.
  void aHeldCloseWaitsUntilAFailureHasBeenReported_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("window search") << "search";
    QTest::newRow("capture") << "capture";
    QTest::newRow("kill") << "kill";
  }

  void aHeldCloseWaitsUntilAFailureHasBeenReported() {
    QFETCH(QString, fault);
    ReadingBox box;
    NoActions actions;
    vandelor::app::ExceptionReporter reporter(QStringLiteral("run_window_test"),
                                              QStringLiteral("author@example.org"), box, actions,
                                              boxes_);
    auto form = NewForm(&reporter);
    box.window = form.get();
    ReadyToStart(*form);
    const auto fail = [] {
      throw vandelor::platform::ConsoleHostError("tmux cannot read window @1: gone");
    };
    if (fault == QLatin1String("search")) {
      host_.Set([&] { host_.on_windows = fail; });
      QTest::mouseClick(form->btnstart, Qt::LeftButton);
      QVERIFY(!form->close());  // held while the target starts
    } else {
      StartAndWaitForMirror(*form);
      QVERIFY(!form->close());
      if (fault == QLatin1String("capture")) {
        host_.Set([&] { host_.on_capture = fail; });
      } else {
        kill_throws_ = true;
        QTest::mouseClick(form->btnstop, Qt::LeftButton);
      }
    }
    QTRY_COMPARE(box.seen.size(), 2);
    QCOMPARE(box.seen,
             (QStringList{QStringLiteral("window shown"), QStringLiteral("window shown")}));
    QCOMPARE(box.texts.size(), 1);
    QTRY_VERIFY(!form->isVisible());
  }

  // A dialog's own event loop runs the window's timers too; the mirror waits until it closes.
  void noCaptureWhileAModalDialogIsOpen() {
    auto form = NewForm();
    ReadyToStart(*form);
    StartAndWaitForMirror(*form);
    QDialog dialog(form.get());
    dialog.setModal(true);
    dialog.open();
    QCOMPARE(QApplication::activeModalWidget(), &dialog);
    const int captures = host_.capture_calls;
    QTest::qWait(1300);  // more than two passes' time
    QCOMPARE(host_.capture_calls.load(), captures);

    dialog.reject();
    QTRY_VERIFY_WITH_TIMEOUT(host_.capture_calls >= captures + 2, 5000);
    QTest::mouseClick(form->btnstop, Qt::LeftButton);
    QTRY_VERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral("process terminated")));
  }

  void closingWhenIdleIsImmediate() {
    auto form = NewForm();
    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
  }

  // The whole road: pick an image, Start, watch the console, Stop. Real tmux, real processes.
  void wholeRunWithTheTestConsole() {
    const std::string socket = "vw-" + std::to_string(::getpid());
    vandelor::platform::TmuxConsoleHost host(socket);
    struct ServerGuard {
      vandelor::platform::TmuxConsoleHost& host;
      ~ServerGuard() { host.KillServer(); }
    } guard{host};

    QVERIFY(
        QFile::copy(QStringLiteral(VANDELOR_TESTCONSOLE), QString::fromStdString(TargetPath())));
    const QString image = dir_->filePath(QStringLiteral("disk.img"));
    {
      QFile file(image);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.resize(8 * 1048576));
    }

    auto services = TestServices(Dir(), boxes_, reporter_);
    services.console_host = &host;
    services.choose_image = [&](const DialogRequest&) {
      return std::optional<DialogAnswer>(DialogAnswer{image.toStdString(), 0});
    };
    TForm1 form(services);
    form.show();
    form.txtip->setText(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(form.txtsize->text(), QStringLiteral("8"));

    QTest::mouseClick(form.btnstart, Qt::LeftButton);
    QVERIFY2(boxes_.shown.isEmpty(), qPrintable(boxes_.shown.join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->toPlainText().contains(QStringLiteral("count 3")), 15000);
    const QString text = form.Memo1->toPlainText();
    QVERIFY(text.startsWith(QStringLiteral("test console started\narguments: 0\ndirectory: ") +
                            dir_->path()));
    QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->toPlainText().contains(QStringLiteral("count 12")), 15000);

    std::string why;
    const std::uint32_t pid = TargetOwner(host, why);
    QVERIFY2(pid != 0, why.c_str());

    QTest::mouseClick(form.btnstop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        form.Memo1->toPlainText().endsWith(QStringLiteral("\nprocess terminated")), 15000);
    QVERIFY(reporter_.reported.empty());
    // Its window is closed with it (off the window's thread), and the private tmux server, then
    // empty, ends by itself: nothing of the run outlives the panel.
    const auto no_windows = [&host] {
      try {
        return host.Windows().empty();
      } catch (const std::exception&) {
        return false;  // asked again until the wait ends
      }
    };
    QTRY_VERIFY_WITH_TIMEOUT(no_windows(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!ServerRuns(host.socket_name()), 15000);
  }

  // A console server that stops answering (busy taking in a flood of lines, or stopped
  // outright) must not freeze the window: it goes on handling events while the capture it
  // asked for waits, and the mirror picks up where it was once the server answers again.
  void theWindowGoesOnWhileItsConsoleServerIsStopped() {
    const std::string socket = "vs-" + std::to_string(::getpid());
    vandelor::platform::TmuxConsoleHost host(socket);
    pid_t server = 0;
    StoppedServerGuard guard{host, server};

    QVERIFY(
        QFile::copy(QStringLiteral(VANDELOR_TESTCONSOLE), QString::fromStdString(TargetPath())));
    auto services = TestServices(Dir(), boxes_, reporter_);
    services.console_host = &host;
    TForm1 form(services);
    form.show();
    form.txtfile->setText(QStringLiteral("/srv/disk.img"));
    form.txtsize->setText(QStringLiteral("4"));
    form.txtip->setText(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(form.btnstart, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->toPlainText().contains(QStringLiteral("count 3")), 15000);

    const auto pid = vandelor::platform::RunProgram(
        {"tmux", "-L", socket, "-f", "/dev/null", "display-message", "-p", "#{pid}"},
        {{"TMUX", "TMUX_PANE"}});
    server = static_cast<pid_t>(std::stol(pid.out));
    QVERIFY(server > 0);
    QCOMPARE(::kill(server, SIGSTOP), 0);
    // Three passes' time. A window that waited for the stopped server would come back only
    // when the capture gives up (10 s).
    QElapsedTimer waited;
    waited.start();
    QTest::qWait(1500);
    QVERIFY2(waited.elapsed() < 5000, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(form.RunControl().state(), State::Mirroring);
    // What the server had taken in before it stopped may still have come through.
    const QString before = form.Memo1->toPlainText();

    QCOMPARE(::kill(server, SIGCONT), 0);
    server = 0;
    // The console went on counting meanwhile; the mirror shows it again.
    const int shown = before.section(QStringLiteral("count "), -1).toInt();
    const QString later = QStringLiteral("count ") + QString::number(shown + 20);
    QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->toPlainText().contains(later), 15000);
    QVERIFY(reporter_.reported.empty());

    QTest::mouseClick(form.btnstop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        form.Memo1->toPlainText().endsWith(QStringLiteral("\nprocess terminated")), 15000);
  }

  // Stop while the console host does not answer (its server stopped, say): the window goes on
  // handling events, the target's process is ended all the same, and its console window is
  // closed once the host answers again.
  void stopEndsTheTargetWhileTheConsoleHostDoesNotAnswer() {
    NotAnswering host_waits;  // outlives the window, whose background calls may wait on it
    const pid_t target = SleepingChild();
    QVERIFY(target > 0);
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } reaper{target};

    auto services = TestServices(Dir(), boxes_, reporter_);
    services.console_host = &host_;  // and the real EndProcess, on a real process
    auto form = std::make_unique<TForm1>(services);
    // Gone before the window: the window's end waits for its calls to the host.
    struct Opener {
      NotAnswering& gate;
      ~Opener() { gate.Open(); }
    } opener{host_waits};
    form->show();
    ReadyToStart(*form);
    const auto identity = vandelor::platform::IdentifyProcess(static_cast<std::uint32_t>(target));
    QVERIFY(identity.has_value());
    host_.Set([&] { host_.process_on_start = identity; });
    StartAndWaitForMirror(*form);

    const auto wait = [&host_waits] { host_waits.Wait(); };
    host_.Set([&] {
      host_.on_windows = wait;
      host_.on_capture = wait;
      host_.on_close = wait;
    });
    // The host answers nothing until the test ends: a Stop that asked it on the window's thread
    // would be held until the host gives up (10 s), and would leave the target running.
    QTest::mouseClick(form->btnstop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        form->Memo1->toPlainText().endsWith(QStringLiteral("\nprocess terminated")), 5000);
    int status = 0;
    bool reaped = false;
    QTRY_VERIFY_WITH_TIMEOUT(reaped || (reaped = ::waitpid(target, &status, WNOHANG) == target),
                             5000);
    reaper.pid = 0;
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    QVERIFY(host_.closed.empty());
    QVERIFY(form->btnstart->isEnabled());

    host_waits.Open();
    QTRY_COMPARE_WITH_TIMEOUT(host_.closed, std::vector<std::string>{"@1"}, 5000);
    QVERIFY(reporter_.reported.empty());
  }

  // The same with real tmux: its server stopped with SIGSTOP while the test console runs.
  void stopEndsTheTargetWhileItsConsoleServerIsStopped() {
    const std::string socket = "vt-" + std::to_string(::getpid());
    vandelor::platform::TmuxConsoleHost host(socket);
    pid_t server = 0;
    StoppedServerGuard guard{host, server};

    QVERIFY(
        QFile::copy(QStringLiteral(VANDELOR_TESTCONSOLE), QString::fromStdString(TargetPath())));
    auto services = TestServices(Dir(), boxes_, reporter_);
    services.console_host = &host;
    auto form = std::make_unique<TForm1>(services);
    form->show();
    form->txtfile->setText(QStringLiteral("/srv/disk.img"));
    form->txtsize->setText(QStringLiteral("4"));
    form->txtip->setText(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(form->btnstart, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(form->Memo1->toPlainText().contains(QStringLiteral("count 2")), 15000);
    std::string why;
    const std::uint32_t target = TargetOwner(host, why);
    QVERIFY2(target != 0, why.c_str());

    const auto pid = vandelor::platform::RunProgram(
        {"tmux", "-L", socket, "-f", "/dev/null", "display-message", "-p", "#{pid}"},
        {{"TMUX", "TMUX_PANE"}});
    server = static_cast<pid_t>(std::stol(pid.out));
    QVERIFY(server > 0);
    QCOMPARE(::kill(server, SIGSTOP), 0);

    // With the server still stopped: a Stop that asked it would be held until tmux gives up,
    // and would leave the target running.
    QTest::mouseClick(form->btnstop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        form->Memo1->toPlainText().endsWith(QStringLiteral("\nprocess terminated")), 5000);
    // Ended: a zombie until the stopped server, its parent, reaps it.
    QTRY_VERIFY_WITH_TIMEOUT(!vandelor::platform::IdentifyProcess(target).has_value(), 5000);

    QCOMPARE(::kill(server, SIGCONT), 0);
    server = 0;
    // Its window is closed once the server answers, and the server, then empty, ends.
    QTRY_VERIFY_WITH_TIMEOUT(!ServerRuns(host.socket_name()), 15000);
    form.reset();
    QVERIFY2(reporter_.reported.empty(),
             reporter_.reported.empty() ? "" : reporter_.reported[0].message.c_str());
  }
};

int main(int argc, char** argv) {
  vandelor::app::Application application(argc, argv);
  RunWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "run_window_test.moc"
