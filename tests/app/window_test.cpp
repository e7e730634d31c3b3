// The main window under the offscreen platform: its controls, the number boxes' key filter,
// start-up and the config file round trip.
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtMath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/Unit1.h"
#include "app/app_info.h"
#include "app/application.h"
#include "app/exception_reporter.h"
#include "app/message_box.h"
#include "config/decimal_text.h"
#include "fakes.h"
#include "iscsi/banner.h"

using vandelor::testing::RecordingMessageBoxes;
using vandelor::testing::RecordingReporter;
using vandelor::testing::TestServices;

namespace {

// A config that carries every attribute the window reads, with CRLF line endings; the secrets test
// builds its file from this text by swapping in values for the empty password pair.
const char kCompleteConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<root app=\"vandelor\" time=\"05.03.2024 14:07:09\">\r\n"
    "  <console ip=\"\" port=\"3260\" debug_level=\"3\"/>\r\n"
    "  <target name=\"vandelor\" ip=\"10.0.0.5\" port=\"3260\" portal=\"1\">\r\n"
    "    <host name=\"iqn-other\" target_pwd=\"\" initiator_pwd=\"\">\r\n"
    "      <lun id=\"0\" type=\"0\" path=\"/srv/disk.img\" capacity=\"4194304\"/>\r\n"
    "    </host>\r\n"
    "  </target>\r\n"
    "</root>\r\n";

// The console element lacks debug_level: reading stops at once.
const char kConfigWithoutDebugLevel[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<root app=\"vandelor\" time=\"\">\r\n"
    "  <console ip=\"\" port=\"3260\"/>\r\n"
    "  <target name=\"vandelor\" ip=\"10.0.0.5\" port=\"3260\" portal=\"1\">\r\n"
    "    <host name=\"iqn-other\" target_pwd=\"\" initiator_pwd=\"\">\r\n"
    "      <lun id=\"0\" type=\"0\" path=\"/srv/disk.img\" capacity=\"4194304\"/>\r\n"
    "    </host>\r\n"
    "  </target>\r\n"
    "</root>\r\n";

// The lun element lacks capacity: everything before it has been read.
const char kConfigWithoutCapacity[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<root app=\"vandelor\" time=\"\">\r\n"
    "  <console ip=\"\" port=\"3260\" debug_level=\"3\"/>\r\n"
    "  <target name=\"vandelor\" ip=\"10.0.0.5\" port=\"3260\" portal=\"1\">\r\n"
    "    <host name=\"iqn-other\" target_pwd=\"\" initiator_pwd=\"\">\r\n"
    "      <lun id=\"0\" type=\"0\" path=\"/srv/disk.img\"/>\r\n"
    "    </host>\r\n"
    "  </target>\r\n"
    "</root>\r\n";

// Fails in its own event handler, as any widget's handler might.
class ThrowingObject : public QObject {
 public:
  // Counts the User events handled, so each thrown message names its event and a test can tell
  // which failure reached the reporter.
  int events = 0;

 protected:
  // Events other than QEvent::User go to the base class so the object behaves normally; each User
  // event is counted and then throws, so the exception leaves an event handler exactly as a
  // failing widget handler would.
  bool event(QEvent* event) override {
    if (event->type() != QEvent::User) return QObject::event(event);
    ++events;
    throw std::runtime_error("event " + std::to_string(events) + " failed");
  }
};

}  // namespace

// Qt Test runs each private slot as a test and calls init before every test function and every
// data row, so each one starts with a new empty folder, cleared recorders and a known clipboard.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  // Replaced in init; destroying the previous QTemporaryDir removes it with its contents, so no
  // config.xml survives from one test into the next.
  std::unique_ptr<QTemporaryDir> dir_;
  // Records the texts the window would show in message boxes, so tests compare them instead of
  // facing a modal dialog.
  RecordingMessageBoxes boxes_;
  RecordingReporter reporter_;

  // Gives the temporary folder with a trailing slash, the form in which TestServices receives it,
  // so the window's config.xml lands inside that folder.
  std::string Dir() const { return (dir_->path() + QLatin1Char('/')).toStdString(); }
  // Every window made in one test shares the same folder, message boxes and reporter, so a second
  // window reads whatever config.xml the first one saved and both record into the same lists.
  std::unique_ptr<TForm1> NewForm() {
    return std::make_unique<TForm1>(TestServices(Dir(), boxes_, reporter_));
  }
  // The file is closed and flushed when QFile goes out of scope at the end of the helper, before
  // any window is built to read it; a failed QVERIFY here returns only from the helper, not from
  // the calling test.
  void WriteConfig(const char* text) {
    QFile file(dir_->filePath(QStringLiteral("config.xml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
  }

 private slots:
  // The clipboard is set to "99" so the key filter rows can check that copy and cut shortcuts
  // leave it unchanged and that a paste which got through would insert "99".
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    boxes_.shown.clear();
    reporter_.reported.clear();
    QApplication::clipboard()->setText(QStringLiteral("99"));
  }

  // The fresh folder holds no config.xml, so every box shows its design or start-up value. An
  // empty QPlainTextEdit still counts one block, so blockCount 1 together with empty text means
  // nothing was logged.
  void freshWindowShowsDesignAndStartUpValues() {
    auto form = NewForm();
    QCOMPARE(form->windowTitle(),
             QStringLiteral("vandelor GUI 0.5 by ") + vandelor::app::AuthorEmail());
    QCOMPARE(form->txttarget->text(), QStringLiteral("vandelor"));
    QCOMPARE(form->txtdebug->text(), QStringLiteral("1"));
    QCOMPARE(form->txtip->text(), QStringLiteral("192.0.2.44"));
    QCOMPARE(form->txtinitiator->text(), QStringLiteral("iqn-testhost"));
    QVERIFY(form->txtfile->text().isEmpty());
    QVERIFY(form->txtsize->text().isEmpty());
    QVERIFY(form->txtcapacity->text().isEmpty());
    QVERIFY(form->btnstart->isEnabled());
    QVERIFY(!form->btnstop->isEnabled());
    QVERIFY(form->txttarget->isReadOnly());
    QCOMPARE(form->Memo1->blockCount(), 1);
    QVERIFY(form->Memo1->toPlainText().isEmpty());
    QVERIFY(boxes_.shown.isEmpty());
    QVERIFY(reporter_.reported.empty());
  }

  // The window is shown and exposed first because isVisible is true only for children of a shown
  // top-level; Label5 and the capacity box stay hidden because the design hides them.
  void controlsHaveTheirNamesCaptionsAndVisibility() {
    auto form = NewForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // Each row pairs a label's object name with its caption and whether it should be visible once
    // the window shows.
    const struct {
      const char* name;
      const char* caption;
      bool visible;
    } labels[] = {{"IP", "IP", true},
                  {"Label1", "Initiator IQN", true},
                  {"Label2", "Disk Image", true},
                  {"Label3", "Target IQN", true},
                  {"Label4", "Debug", true},
                  {"Label5", "Capacity", false},
                  {"Label6", "Size", true}};
    for (const auto& expected : labels) {
      auto* label = form->findChild<QLabel*>(QLatin1String(expected.name));
      // The name is passed as the failure text so a missing control is named in the test output.
      QVERIFY2(label != nullptr, expected.name);
      QCOMPARE(label->text(), QLatin1String(expected.caption));
      QCOMPARE(label->isVisible(), expected.visible);
    }
    for (const char* name : {"Button1", "btnstart", "btnstop"}) {
      QVERIFY2(form->findChild<QPushButton*>(QLatin1String(name)) != nullptr, name);
    }
    QCOMPARE(form->Button1->text(), QStringLiteral("..."));
    QCOMPARE(form->btnstart->text(), QStringLiteral("Start"));
    QCOMPARE(form->btnstop->text(), QStringLiteral("Stop"));
    for (const char* name :
         {"txtinitiator", "txtip", "txtfile", "txttarget", "txtdebug", "txtsize"}) {
      auto* box = form->findChild<QLineEdit*>(QLatin1String(name));
      QVERIFY2(box != nullptr && box->isVisible(), name);
    }
    // The capacity box exists but stays hidden until code shows it, as the key filter tests do.
    QVERIFY(!form->findChild<QLineEdit*>(QStringLiteral("txtcapacity"))->isVisible());
    QVERIFY(form->findChild<QPlainTextEdit*>(QStringLiteral("Memo1")) != nullptr);
  }

  void outputPaneScrollsBothWaysWithoutWrapping() {
    auto form = NewForm();
    QCOMPARE(form->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(!form->Memo1->isReadOnly());
  }

  // Compared against an ordinary box rather than a fixed colour, so the check holds under any
  // style.
  void targetNameBoxIsShaded() {
    auto form = NewForm();
    QVERIFY(form->txttarget->palette().color(QPalette::Base) !=
            form->txtip->palette().color(QPalette::Base));
  }

  void windowCannotBeResizedOrMaximised() {
    auto form = NewForm();
    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    // Equal minimum and maximum sizes are what fix the window's size.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    // The design geometry is given for 120 logical DPI and scaled to the screen; at 96 DPI the
    // scale is 0.8, so the window is expected at qRound(427.2) by qRound(374.4), that is 427 by
    // 374.
    const double scale = form->logicalDpiY() / 120.0;
    QCOMPARE(form->size(), QSize(qRound(534 * scale), qRound(468 * scale)));
    QCOMPARE(form->txtip->geometry(), QRect(qRound(10 * scale), qRound(79 * scale),
                                            qRound(464 * scale), qRound(21 * scale)));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // A resize asked for after showing must leave the size unchanged because of the fixed minimum
    // and maximum.
    form->resize(form->width() + 100, form->height() + 100);
    QCOMPARE(form->size(), QSize(qRound(534 * scale), qRound(468 * scale)));
  }

  void focusStartsOnImageButtonAndTabFollowsTheTable() {
    auto form = NewForm();
    form->show();
    // An active window is needed for keyboard focus; without it focusWidget stays null.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QCOMPARE(QApplication::focusWidget(), form->Button1);
    // Stop is disabled and the capacity box hidden, so Tab passes them by.
    const QStringList expected = {"txtinitiator", "txtip",    "Memo1",   "btnstart", "txtfile",
                                  "txttarget",    "txtdebug", "txtsize", "Button1"};
    QStringList visited;
    for (qsizetype i = 0; i < expected.size(); ++i) {
      // Each Tab goes to whichever widget holds focus at that moment, and the new holder is
      // recorded. Memo1 appears mid-chain and btnstart follows it, so Tab in the pane moves focus
      // on instead of typing a tab character.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      visited << QApplication::focusWidget()->objectName();
    }
    // The loop runs as many times as there are names, so the last Tab must land back on Button1
    // and the chain is shown to close.
    QCOMPARE(visited, expected);

    // With both enabled and shown, they take their places in the order.
    form->btnstop->setEnabled(true);
    form->txtcapacity->show();
    // Focus is put back on Button1 so the second walk starts where the first one did.
    form->Button1->setFocus();
    const QStringList full = {"txtinitiator", "txtip",   "Memo1",     "btnstart",
                              "txtfile",      "btnstop", "txttarget", "txtdebug",
                              "txtcapacity",  "txtsize", "Button1"};
    visited.clear();
    for (qsizetype i = 0; i < full.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, full);
  }

  // Return, Enter and Space each get a row, since a focused button must click on all three.
  void focusedButtonClicksOnItsKeys_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
  }

  void focusedButtonClicksOnItsKeys() {
    QFETCH(int, key);
    int asked = 0;
    auto services = TestServices(Dir(), boxes_, reporter_);
    // Stands in for the image dialog: it counts calls and returns no answer, as a cancelled dialog
    // would, so no file name reaches the window.
    services.choose_image = [&asked](const vandelor::image::DialogRequest&) {
      ++asked;
      return std::optional<vandelor::image::DialogAnswer>();
    };
    TForm1 form(services);
    // Geometry is taken before show so any growth of a focused or default button frame would show
    // up as a difference.
    const QList<QRect> design = {form.Button1->geometry(), form.btnstart->geometry(),
                                 form.btnstop->geometry()};
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(QApplication::focusWidget(), form.Button1);
    QTest::keyClick(form.Button1, static_cast<Qt::Key>(key));
    // The key on the focused image button opened the chooser exactly once.
    QCOMPARE(asked, 1);

    form.btnstart->setFocus();
    QTest::keyClick(form.btnstart, static_cast<Qt::Key>(key));
    // Start with an empty file box ends in the "file is empty" message, and the chooser count
    // stays at 1, so the key reached only the focused button.
    QCOMPARE(boxes_.shown, QStringList{QStringLiteral("file is empty")});
    QCOMPARE(asked, 1);
    // A focused button looks like the default one; it neither moves nor grows.
    QCOMPARE((QList<QRect>{form.Button1->geometry(), form.btnstart->geometry(),
                           form.btnstop->geometry()}),
             design);
  }

  // Each row starts from the text "12" with the cursor at the given place and gives the text and
  // clipboard expected afterwards; the clipboard stays "99" in every row because no shortcut may
  // copy, cut or paste through the filter.
  void numberBoxesTakeOnlyDigitsAndFullStops_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("cursor");  // -1: the whole text selected
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("clipboard");

    const int none = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    const int shift = Qt::ShiftModifier;
    for (const char* box : {"txtdebug", "txtcapacity"}) {
      // Returns the row so the caller can stream the remaining columns; rows are named "box: case"
      // so both number boxes share one list of cases.
      auto row = [box](const char* name) -> QTestData& {
        return QTest::addRow("%s: %s", box, name) << QString::fromLatin1(box);
      };
      row("letter") << int(Qt::Key_A) << none << 2 << "12"
                    << "99";
      row("minus") << int(Qt::Key_Minus) << none << 2 << "12"
                   << "99";
      row("space") << int(Qt::Key_Space) << none << 2 << "12"
                   << "99";
      // Backspace is refused, so "12" stays, while Delete at cursor 0 still removes the "1" and
      // leaves "2".
      row("backspace") << int(Qt::Key_Backspace) << none << 2 << "12"
                       << "99";
      row("ctrl+backspace") << int(Qt::Key_Backspace) << ctrl << 2 << "12"
                            << "99";
      row("ctrl+c copies nothing") << int(Qt::Key_C) << ctrl << -1 << "12"
                                   << "99";
      row("ctrl+insert copies nothing") << int(Qt::Key_Insert) << ctrl << -1 << "12"
                                        << "99";
      row("ctrl+x cuts nothing") << int(Qt::Key_X) << ctrl << -1 << "12"
                                 << "99";
      row("shift+delete cuts nothing") << int(Qt::Key_Delete) << shift << -1 << "12"
                                       << "99";
      row("ctrl+v pastes nothing") << int(Qt::Key_V) << ctrl << 2 << "12"
                                   << "99";
      row("shift+insert pastes nothing") << int(Qt::Key_Insert) << shift << 2 << "12"
                                         << "99";
      row("ctrl+z undoes nothing") << int(Qt::Key_Z) << ctrl << 2 << "12"
                                   << "99";
      row("digit") << int(Qt::Key_7) << none << 2 << "127"
                   << "99";
      row("keypad digit") << int(Qt::Key_5) << int(Qt::KeypadModifier) << 2 << "125"
                          << "99";
      row("full stop") << int(Qt::Key_Period) << none << 2 << "12."
                       << "99";
      // With the whole text selected, a digit replaces it, leaving just "0".
      row("digit replaces selection") << int(Qt::Key_0) << none << -1 << "0"
                                      << "99";
      row("delete still deletes") << int(Qt::Key_Delete) << none << 0 << "2"
                                  << "99";
    }
    // The size box has no filter: a letter or minus is typed in, Backspace at cursor 2 leaves "1",
    // and Ctrl+V inserts the clipboard's "99" to give "1299".
    QTest::addRow("txtsize: letter") << "txtsize" << int(Qt::Key_A) << none << 2 << "12a"
                                     << "99";
    QTest::addRow("txtsize: minus") << "txtsize" << int(Qt::Key_Minus) << none << 2 << "12-"
                                    << "99";
    QTest::addRow("txtsize: backspace") << "txtsize" << int(Qt::Key_Backspace) << none << 2 << "1"
                                        << "99";
    QTest::addRow("txtsize: ctrl+v") << "txtsize" << int(Qt::Key_V) << ctrl << 2 << "1299"
                                     << "99";
  }

  void numberBoxesTakeOnlyDigitsAndFullStops() {
    QFETCH(QString, box);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, cursor);
    QFETCH(QString, expected);
    QFETCH(QString, clipboard);
    auto form = NewForm();
    // The capacity box is hidden at design and a hidden widget takes neither focus nor keys, so it
    // is shown for its rows.
    form->txtcapacity->show();
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    auto* edit = form->findChild<QLineEdit*>(box);
    QVERIFY(edit != nullptr);
    edit->setText(QStringLiteral("12"));
    edit->setFocus();
    // A cursor of -1 selects all text, which the copy and cut rows need to have something to copy.
    if (cursor < 0) {
      edit->selectAll();
    } else {
      edit->setCursorPosition(cursor);
    }
    QTest::keyClick(edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(edit->text(), expected);
    QCOMPARE(QApplication::clipboard()->text(), clipboard);
  }

  void arrowKeysStillMoveInNumberBoxes() {
    auto form = NewForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->txtdebug->setText(QStringLiteral("12"));
    form->txtdebug->setFocus();
    form->txtdebug->setCursorPosition(2);
    // Left moves from 2 to 1 so the 5 goes between the digits ("152"); Home moves to 0 so the 9
    // goes first, giving "9152".
    QTest::keyClick(form->txtdebug, Qt::Key_Left);
    QTest::keyClick(form->txtdebug, Qt::Key_5);
    QTest::keyClick(form->txtdebug, Qt::Key_Home);
    QTest::keyClick(form->txtdebug, Qt::Key_9);
    QCOMPARE(form->txtdebug->text(), QStringLiteral("9152"));
  }

  // Input method commits arrive as QInputMethodEvent, not key presses, so they are sent straight
  // to the box; the window need not be shown.
  void composedInputIsFilteredLikeTyping() {
    auto form = NewForm();
    form->txtdebug->setText(QString());
    for (const char* commit : {"a", "5", "\u00e9", "."}) {
      QInputMethodEvent event(QString(), {});
      event.setCommitString(QString::fromUtf8(commit));
      QApplication::sendEvent(form->txtdebug, &event);
    }
    // Of "a", "5", an accented letter and ".", only the digit and the full stop are kept, giving
    // "5.".
    QCOMPARE(form->txtdebug->text(), QStringLiteral("5."));
  }

  void pasteFromTheContextMenuIsNotFiltered() {
    auto form = NewForm();
    QApplication::clipboard()->setText(QStringLiteral("ab-"));
    // QLineEdit::paste() is called directly, as the context menu's Paste does; it bypasses the
    // filter, so "ab-" goes in at cursor 1 after the "1".
    for (QLineEdit* box : {form->txtdebug, form->txtcapacity}) {
      box->setText(QStringLiteral("1"));
      box->setCursorPosition(1);
      box->paste();
      QCOMPARE(box->text(), QStringLiteral("1ab-"));
    }
  }

  // Dropped text and the X11 selection's middle-click paste bypass the key filter, so the
  // number boxes take neither; the size box, which has no filter, shows that both would work.
  void dropAndMiddleClickPasteReachNoNumberBox_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("expected");
    // Each way of inserting text gets a row for both number boxes, which must keep "12", and for
    // the size box, which shows the insertion at the start.
    for (const char* way : {"drop", "middle click"}) {
      QTest::addRow("txtdebug: %s", way) << "txtdebug" << way << "12";
      QTest::addRow("txtcapacity: %s", way) << "txtcapacity" << way << "12";
      QTest::addRow("txtsize: %s", way) << "txtsize" << way << "ab-12";
    }
  }

  void dropAndMiddleClickPasteReachNoNumberBox() {
    QFETCH(QString, box);
    QFETCH(QString, way);
    QFETCH(QString, expected);
    // Middle-click paste needs a selection clipboard, which only some platforms have; without one
    // the row is skipped.
    if (way == QLatin1String("middle click") && !QApplication::clipboard()->supportsSelection()) {
      QSKIP("this platform has no selection to paste; the X11 run of this test covers it");
    }
    auto form = NewForm();
    form->txtcapacity->show();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    auto* edit = form->findChild<QLineEdit*>(box);
    QVERIFY(edit != nullptr);
    edit->setText(QStringLiteral("12"));
    // The cursor and the drop or click point near the left edge put any inserted text before "12",
    // so the size box reads "ab-12".
    edit->setCursorPosition(0);
    if (way == QLatin1String("drop")) {
      QMimeData data;
      data.setText(QStringLiteral("ab-"));
      const QPoint at(2, edit->height() / 2);
      // Enter, move and drop are sent in the order a real drag delivers them, since a line edit
      // acts on a drop only after accepting the enter and move.
      QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(edit, &enter);
      QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(edit, &move);
      QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(edit, &drop);
      // Only the size box accepts drops; the number boxes refuse them at the drag stage.
      QCOMPARE(edit->acceptDrops(), box == QLatin1String("txtsize"));
    } else {
      QApplication::clipboard()->setText(QStringLiteral("ab-"), QClipboard::Selection);
      // Setting the selection may take effect only after event processing, so the test waits until
      // the selection reads back before clicking.
      QTRY_COMPARE(QApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("ab-"));
      QTest::mouseClick(edit, Qt::MiddleButton, Qt::NoModifier, QPoint(2, edit->height() / 2));
    }
    QCOMPARE(edit->text(), expected);
  }

  // IsNumericText accepts only ASCII digits and full stops, in any order and number; the empty
  // text counts as numeric, while a minus, space, comma, another script's digit, a control
  // character or NUL does not.
  void isNumericText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("numeric");
    QTest::newRow("empty") << "" << true;
    QTest::newRow("digits") << "0123456789" << true;
    QTest::newRow("full stops") << "1.2." << true;
    QTest::newRow("minus") << "-1" << false;
    QTest::newRow("space") << "1 " << false;
    QTest::newRow("comma") << "1,5" << false;
    QTest::newRow("arabic-indic digit") << QString(QChar(0x0663)) << false;
    QTest::newRow("control character") << QString(QChar(0x08)) << false;
    QTest::newRow("null character") << QString(QChar(0)) << false;
  }

  void isNumericText() {
    QFETCH(QString, text);
    QFETCH(bool, numeric);
    QCOMPARE(IsNumericText(text), numeric);
  }

  // Every box is taken from the file, and the size box shows 2048 though the file has no size
  // attribute, so the window derives it from the capacity.
  void completeConfigFileOverridesStartUpValues() {
    WriteConfig(kCompleteConfig);
    auto form = NewForm();
    QVERIFY(reporter_.reported.empty());
    QCOMPARE(form->txtip->text(), QStringLiteral("10.0.0.5"));
    QCOMPARE(form->txtinitiator->text(), QStringLiteral("iqn-other"));
    QCOMPARE(form->txtdebug->text(), QStringLiteral("3"));
    QCOMPARE(form->txtfile->text(), QStringLiteral("/srv/disk.img"));
    QCOMPARE(form->txtcapacity->text(), QStringLiteral("4194304"));
    QCOMPARE(form->txtsize->text(), QStringLiteral("2048"));
    QCOMPARE(form->txttarget->text(), QStringLiteral("vandelor"));
  }

  // The config text is carried as a QString column; the other columns give the values each box
  // should show after the failed read.
  void brokenConfigFileIsReportedOnceAndTheWindowStillOpens_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("debug");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("initiator");
    QTest::addColumn<QString>("file");
    // Reading stops at the console element, so every box keeps its start-up value.
    QTest::newRow("no debug level") << kConfigWithoutDebugLevel << "1"
                                    << "192.0.2.44"
                                    << "iqn-testhost"
                                    << "";
    // Fields read before the lun element stay in their boxes, while capacity and the derived size
    // stay empty.
    QTest::newRow("no capacity, earlier fields kept") << kConfigWithoutCapacity << "3"
                                                      << "10.0.0.5"
                                                      << "iqn-other"
                                                      << "/srv/disk.img";
    // Text that ends mid-element is not valid XML; nothing is read.
    QTest::newRow("not XML") << "<root><console"
                             << "1"
                             << "192.0.2.44"
                             << "iqn-testhost"
                             << "";
  }

  void brokenConfigFileIsReportedOnceAndTheWindowStillOpens() {
    QFETCH(QString, config);
    QFETCH(QString, debug);
    QFETCH(QString, ip);
    QFETCH(QString, initiator);
    QFETCH(QString, file);
    WriteConfig(config.toUtf8().constData());
    auto form = NewForm();
    // The constructor reports exactly one failure with a non-empty message, and the window can
    // still be shown afterwards.
    QCOMPARE(reporter_.reported.size(), std::size_t(1));
    QVERIFY(!reporter_.reported[0].message.empty());
    QCOMPARE(form->txtdebug->text(), debug);
    QCOMPARE(form->txtip->text(), ip);
    QCOMPARE(form->txtinitiator->text(), initiator);
    QCOMPARE(form->txtfile->text(), file);
    QVERIFY(form->txtcapacity->text().isEmpty());
    QVERIFY(form->txtsize->text().isEmpty());
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }

  // Calling LoadConfig directly passes its exception to the caller rather than to the reporter.
  void loadConfigPassesItsErrorOn() {
    WriteConfig(kConfigWithoutCapacity);
    auto form = NewForm();
    // The report made while the window was built is cleared, so the empty check later covers only
    // the direct call.
    reporter_.reported.clear();
    // Setting 7 first shows that the debug level from the file (3) is written into the box as it
    // is read, before the missing capacity throws.
    form->txtdebug->setText(QStringLiteral("7"));
    bool thrown = false;
    try {
      form->LoadConfig(form->ConfigPath());
    } catch (const std::exception&) {
      thrown = true;
    }
    QVERIFY(thrown);
    QCOMPARE(form->txtdebug->text(), QStringLiteral("3"));
    QVERIFY(reporter_.reported.empty());
  }

  // A folder named config.xml is treated as no config: nothing is reported and the start-up values
  // stay.
  void withoutConfigFileTheStartUpValuesStay() {
    // A folder of that name is no config file.
    QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("config.xml")));
    auto form = NewForm();
    QVERIFY(reporter_.reported.empty());
    QCOMPARE(form->txtip->text(), QStringLiteral("192.0.2.44"));
    QCOMPARE(form->txtinitiator->text(), QStringLiteral("iqn-testhost"));
    QCOMPARE(form->txtdebug->text(), QStringLiteral("1"));
  }

  void saveConfigTellsWhyNothingWasWritten() {
    auto form = NewForm();
    form->txtsize->setText(QStringLiteral("1"));
    form->txtfile->setText(QStringLiteral("/srv/disk.img"));
    // With a file and size but an empty capacity, SaveConfig refuses with the message
    // "capacity=0", returns false and writes nothing.
    QVERIFY(!form->SaveConfig(form->ConfigPath()));
    QCOMPARE(boxes_.shown, QStringList{QStringLiteral("capacity=0")});
    QVERIFY(!QFile::exists(form->ConfigPath()));

    boxes_.shown.clear();
    form->txtcapacity->setText(QStringLiteral("2048"));
    // The parent folder does not exist, so the file cannot be opened; the single message names the
    // path it failed to write.
    const QString unwritable = dir_->filePath(QStringLiteral("missing/config.xml"));
    QVERIFY(!form->SaveConfig(unwritable));
    QCOMPARE(boxes_.shown.size(), 1);
    QVERIFY2(boxes_.shown[0].contains(unwritable), qPrintable(boxes_.shown[0]));
  }

  // The values include XML special characters and non-ASCII letters, so the round trip checks
  // escaping and encoding both ways.
  void savedConfigComesBackInAFreshWindow() {
    auto form = NewForm();
    form->txtdebug->setText(QStringLiteral("4"));
    form->txtip->setText(QStringLiteral("127.0.0.1"));
    form->txtinitiator->setText(QStringLiteral("iqn-<&\">"));
    form->txtfile->setText(QStringLiteral("/srv/d\u00e9j\u00e0 vu.img"));
    form->txtcapacity->setText(QStringLiteral("8192"));
    form->txtsize->setText(QStringLiteral("4"));
    QVERIFY(form->SaveConfig(form->ConfigPath()));
    QVERIFY(boxes_.shown.isEmpty());

    // The second window reads the config.xml the first wrote in the same folder and must show the
    // same text in each of the six boxes.
    auto restored = NewForm();
    QVERIFY(reporter_.reported.empty());
    for (const char* name :
         {"txtdebug", "txtip", "txtinitiator", "txtfile", "txtcapacity", "txtsize"}) {
      QCOMPARE(restored->findChild<QLineEdit*>(QLatin1String(name))->text(),
               form->findChild<QLineEdit*>(QLatin1String(name))->text());
    }
  }

  // The real Start, with a size that is no number and no capacity to take instead, fails the
  // way a failed Start must: the error is reported and the window goes on.
  // config.xml's CHAP secrets have no field in the window: Start leaves them in the file, which
  // only its owner may read from then on, and the window shows them nowhere.
  void secretsOfTheConfigFileAreWrittenBackUnchanged() {
    // The empty password pair is swapped for values, one of which holds an escaped ampersand; the
    // written file must carry the same escaped text, neither unescaped nor escaped twice.
    std::string text = kCompleteConfig;
    const std::string empty = R"(target_pwd="" initiator_pwd="")";
    text.replace(text.find(empty), empty.size(),
                 R"(target_pwd="hand &amp; set 1" initiator_pwd="hand-set-2")");
    WriteConfig(text.c_str());
    auto form = NewForm();
    QVERIFY(reporter_.reported.empty());
    QVERIFY(form->SaveConfig(form->ConfigPath()));
    QVERIFY(boxes_.shown.isEmpty());
    QFile file(form->ConfigPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    QVERIFY2(written.contains(R"(target_pwd="hand &amp; set 1" initiator_pwd="hand-set-2")"),
             written.constData());
    // Masking off the owner and user read and write bits must leave nothing, so no group or other
    // permission is set on the written file.
    QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser |
                                    QFileDevice::ReadOwner | QFileDevice::WriteOwner),
             QFileDevice::Permissions());
    file.close();
    // No line edit may show any part of either secret.
    for (QLineEdit* box : form->findChildren<QLineEdit*>()) {
      QVERIFY2(!box->text().contains(QStringLiteral("hand")), qPrintable(box->objectName()));
    }

    // Without secrets the file is the one it always was.
    WriteConfig(kCompleteConfig);
    // With the file rewritten without secrets, saving must still write the empty password pair
    // back; the same QFile reopens the path after its close above.
    auto plain = NewForm();
    QVERIFY(plain->SaveConfig(plain->ConfigPath()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(empty.c_str()));
  }

  // A value XML cannot carry, pasted into a box, is refused at Start by the box's name.
  void aControlCharacterInABoxIsRefusedByName() {
    // Every other field is valid, so the refusal can come only from the escape character in the
    // initiator box.
    auto form = NewForm();
    form->txtinitiator->setText(QStringLiteral("iqn-a") + QChar(0x1B) + QStringLiteral("[2J"));
    form->txtcapacity->setText(QStringLiteral("2048"));
    form->txtsize->setText(QStringLiteral("1"));
    form->txtfile->setText(QStringLiteral("/srv/disk.img"));
    QVERIFY(!form->SaveConfig(form->ConfigPath()));
    // The message names the box by its label's caption and the character by its code point.
    QCOMPARE(boxes_.shown,
             QStringList{QStringLiteral("Initiator IQN holds the character U+001B, which an XML "
                                        "file cannot carry; remove it and press Start again")});
    QVERIFY(!QFile::exists(form->ConfigPath()));
  }

  // A size of "x" with no capacity to fall back on makes Start throw. The click's exception is
  // reported with its message and the window stays up; a second click reports again, so no state
  // was left stuck.
  void exceptionFromAClickIsReportedAndTheProgramGoesOn() {
    auto form = NewForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->txtfile->setText(QStringLiteral("/srv/disk.img"));
    form->txtsize->setText(QStringLiteral("x"));
    form->txtcapacity->clear();
    QTest::mouseClick(form->btnstart, Qt::LeftButton);
    QCOMPARE(reporter_.reported.size(), std::size_t(1));
    QCOMPARE(reporter_.reported[0].message, std::string("'x' is not a valid integer value"));
    QTest::mouseClick(form->btnstart, Qt::LeftButton);
    QCOMPARE(reporter_.reported.size(), std::size_t(2));
    // The failure reaches only the reporter: no message box, no config file, and the buttons stay
    // in their idle state.
    QVERIFY(boxes_.shown.isEmpty());
    QVERIFY(!QFile::exists(form->ConfigPath()));
    QVERIFY(form->isVisible());
    QVERIFY(form->btnstart->isEnabled());
    QVERIFY(!form->btnstop->isEnabled());
  }

  void exceptionFromAnyEventHandlerReachesTheReporterThroughTheApplication() {
    // main builds a vandelor::app::Application, so the cast finds it; SetReporter points its
    // failure reporting at a local recorder.
    auto* application = qobject_cast<vandelor::app::Application*>(QCoreApplication::instance());
    QVERIFY(application != nullptr);
    RecordingReporter application_reporter;
    application->SetReporter(&application_reporter);
    ThrowingObject target;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    // Both posted events are delivered in one pass; the second report shows the first exception
    // did not stop event delivery.
    QCoreApplication::processEvents();
    // The reporter is detached before the local recorder goes out of scope, so the application
    // keeps no pointer to a destroyed object.
    application->SetReporter(nullptr);
    QCOMPARE(target.events, 2);
    QCOMPARE(application_reporter.reported.size(), std::size_t(2));
    QCOMPARE(application_reporter.reported[1].message, std::string("event 2 failed"));
  }

  void exceptionInAnotherThreadIsReportedOnTheMainThread() {
    auto* application = qobject_cast<vandelor::app::Application*>(QCoreApplication::instance());
    RecordingReporter application_reporter;
    application->SetReporter(&application_reporter);
    QThread worker;
    ThrowingObject target;
    // Events for the object are now delivered by the worker thread's event loop, so the exception
    // is thrown there.
    target.moveToThread(&worker);
    worker.start();
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    // QTRY_COMPARE keeps the main event loop running while it waits, giving the report time to
    // reach the main thread.
    QTRY_COMPARE(application_reporter.reported.size(), std::size_t(1));
    worker.quit();
    // Waiting is bounded to 10 s so a thread that never ends fails the test instead of hanging it.
    QVERIFY2(worker.wait(10000), "the worker thread did not end within 10 s");
    application->SetReporter(nullptr);
    QCOMPARE(application_reporter.reported[0].message, std::string("event 1 failed"));
  }

  // Boxes open centred on the window, whatever size they take as they are shown.
  void boxesOpenCentredOnTheWindow_data() {
    QTest::addColumn<QString>("box");
    QTest::newRow("message") << "message";
    QTest::newRow("exception") << "exception";
  }

  // Show and Ask each run a modal loop until the box closes, so a timer started beforehand is what
  // measures and closes the box.
  void boxesOpenCentredOnTheWindow() {
    QFETCH(QString, box);
    auto form = NewForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // As under an X server without a window manager (Xvfb), where no window is active: the box
    // has no active window to open over, and the toolkit would centre it on the screen.
    QApplication::setActiveWindow(nullptr);
    QCOMPARE(QApplication::activeWindow(), nullptr);
    QRect opened;
    int looks = 0;
    // Polls every 20 ms up to 250 times, which gives the 5 s named in the failure text.
    QTimer look;
    // Bounded: a box that never shows leaves the test with nothing to close.
    connect(&look, &QTimer::timeout, [&] {
      if (++looks > 250) return look.stop();
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      // Ticks before the dialog is modal and visible do nothing, so the geometry is read only once
      // the box has taken its size.
      if (dialog == nullptr || !dialog->isVisible()) return;
      opened = dialog->geometry();
      look.stop();
      // Rejecting ends the box's modal loop and returns control to the test.
      dialog->reject();
    });
    look.start(20);
    if (box == QLatin1String("message")) {
      vandelor::app::QtMessageBoxes(QStringLiteral("vandelor_gui"))
          .Show(QStringLiteral("config.xml not found!"));
    } else {
      vandelor::app::QtExceptionBox().Ask(QStringLiteral("vandelor_gui"),
                                          QStringLiteral("An error occurred in the application."));
    }
    QVERIFY2(opened.isValid(), "no box opened within 5 s");
    // Centres rather than corners are compared because the box's size is known only once shown; 3
    // px of slack absorbs rounding in both centres.
    const QPoint offset = opened.center() - form->geometry().center();
    QVERIFY2(std::abs(offset.x()) <= 3 && std::abs(offset.y()) <= 3,
             qPrintable(QStringLiteral("box at %1,%2 %3x%4, window at %5,%6 %7x%8")
                            .arg(opened.x())
                            .arg(opened.y())
                            .arg(opened.width())
                            .arg(opened.height())
                            .arg(form->geometry().x())
                            .arg(form->geometry().y())
                            .arg(form->geometry().width())
                            .arg(form->geometry().height())));
  }

  // The target's start banner reads in the pane without scrolling sideways, with a portal,
  // names and an image path of everyday length.
  void theTargetsBannerFitsThePane_data() {
    // The rows cover no CHAP, one-way CHAP with a write-protected image and mutual CHAP, as each
    // changes the banner's text.
    QTest::addColumn<QString>("target_pwd");
    QTest::addColumn<QString>("initiator_pwd");
    QTest::addColumn<bool>("write_protected");
    QTest::newRow("no CHAP") << ""
                             << "" << false;
    QTest::newRow("one-way CHAP, write-protected") << "secret-one-12"
                                                   << "" << true;
    QTest::newRow("mutual CHAP") << "secret-one-12"
                                 << "secret-two-12" << false;
  }

  void theTargetsBannerFitsThePane() {
    QFETCH(QString, target_pwd);
    QFETCH(QString, initiator_pwd);
    QFETCH(bool, write_protected);
    const std::string image = "/home/user/images/disk.img";
    // Settings are built directly instead of from a file, with one target, one host and one lun on
    // the image path.
    vandelor::iscsi::TargetSettings settings;
    settings.targets.push_back({"vandelor", "192.168.100.200", 3260, 1, {}});
    settings.targets[0].hosts.push_back({"iqn-workstation",
                                         target_pwd.toStdString(),
                                         initiator_pwd.toStdString(),
                                         {{0, image, 2097152}}});
    auto form = NewForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QStringList lines;
    // As the console prints them: each after its time stamp.
    for (const auto& line : vandelor::iscsi::StartBanner(
             settings, write_protected ? std::set<std::string>{image} : std::set<std::string>{}))
      lines << QStringLiteral("00:00:00 ") + QString::fromStdString(line.text);
    form->Memo1->setPlainText(lines.join(QLatin1Char('\n')));
    const QFontMetrics metrics(form->Memo1->font());
    // The room is the viewport width less the document margin on both sides and the cursor width:
    // how wide a line can be before the pane must scroll sideways.
    const int room = form->Memo1->viewport()->width() -
                     2 * qCeil(form->Memo1->document()->documentMargin()) -
                     form->Memo1->cursorWidth();
    for (const QString& line : lines) {
      QVERIFY2(metrics.horizontalAdvance(line) <= room,
               qPrintable(QStringLiteral("%1 px of %2: %3")
                              .arg(metrics.horizontalAdvance(line))
                              .arg(room)
                              .arg(line)));
    }
    // A horizontal scroll bar maximum of 0 confirms that the pane's own layout needs no sideways
    // scrolling either.
    QCOMPARE(form->Memo1->horizontalScrollBar()->maximum(), 0);
  }
};

int main(int argc, char** argv) {
  // The Application is constructed before the tests run, both because widgets need it and because
  // the exception tests cast QCoreApplication::instance() to this type.
  vandelor::app::Application application(argc, argv);
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
