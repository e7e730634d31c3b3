// The output pane as the mirror fills it: each capture shows exactly, edited in place.
#include <QPlainTextEdit>
#include <QTest>
#include <QTextCursor>
#include <string>
#include <vector>

#include "app/console_pane.h"

using vandelor::app::ConsolePane;

// Drives a ConsolePane over a real QPlainTextEdit and checks, after each SetText, that both the
// widget and pane.Text() hold exactly that capture and that no undo step is left behind. It also
// checks that a selection follows its text when lines scroll off the top, and that a line appended
// straight to the widget is what Text() then reports and what the next capture replaces.
class ConsolePaneTest : public QObject {
  Q_OBJECT

 private slots:
  void showsEveryCaptureExactly_data() {
    QTest::addColumn<QStringList>("captures");
    QTest::newRow("lines added") << QStringList{"banner", "banner\nlogin", "banner\nlogin\nout"};
    // The second capture loses "a" at the top and gains "d"; the third keeps only "d" and adds
    // lines, so the pane must handle a partial scroll and an almost total replacement.
    QTest::newRow("history full") << QStringList{"a\nb\nc", "b\nc\nd", "d\ne\nf\ng"};
    QTest::newRow("console cleared") << QStringList{"a\nb", "fresh", "fresh\nmore"};
    QTest::newRow("last line grows") << QStringList{"> ", "> typed", "> typed\nanswer"};
    QTest::newRow("non-ASCII") << QStringList{"Grüße", "Grüße\n→ ok", "→ ok\nfin"};
  }

  void showsEveryCaptureExactly() {
    QFETCH(QStringList, captures);
    QPlainTextEdit edit;
    ConsolePane pane(&edit);
    for (const QString& capture : captures) {
      pane.SetText(capture.toStdString());
      QCOMPARE(edit.toPlainText(), capture);
      QCOMPARE(pane.Text(), capture.toStdString());
    }
    // The console's edits are not the user's: nothing for Ctrl+Z to take back.
    QVERIFY(!edit.document()->isUndoAvailable());
  }

  void aSelectionSurvivesLinesComingAndGoing() {
    QPlainTextEdit edit;
    ConsolePane pane(&edit);
    pane.SetText("one\ntwo\nthree");
    QTextCursor cursor = edit.textCursor();
    // Positions 4 to 7 select "two" in "one\ntwo\nthree"; once "one" scrolls away the same word
    // sits at 0 to 3, and the selection must have moved with it.
    cursor.setPosition(4);
    cursor.setPosition(7, QTextCursor::KeepAnchor);
    edit.setTextCursor(cursor);
    pane.SetText("two\nthree\nfour");
    QCOMPARE(edit.textCursor().selectedText(), QStringLiteral("two"));
  }

  void textChangedBesideTheMirrorIsReadFromThePane() {
    QPlainTextEdit edit;
    ConsolePane pane(&edit);
    pane.SetText("captured");
    edit.appendPlainText("process terminated");
    QCOMPARE(pane.Text(), std::string("captured\nprocess terminated"));
    pane.SetText("captured\nlater");
    QCOMPARE(edit.toPlainText(), QStringLiteral("captured\nlater"));
  }
};

QTEST_MAIN(ConsolePaneTest)
#include "console_pane_test.moc"
