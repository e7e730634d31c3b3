/*
 * Mirrors a console's text into a plain-text pane. Each new snapshot is applied as the small edit
 * that PlanPaneChange plans, and the last snapshot is cached so Text need not read the pane back.
 * Any document change that SetText did not make marks the cache stale.
 */
#include "app/console_pane.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include "target/pane_change.h"

namespace vandelor::app {

ConsolePane::ConsolePane(QPlainTextEdit* pane) : pane_(pane) {
  QObject::connect(pane_->document(), &QTextDocument::contentsChanged, pane_, [this] {
    // An edit such as the user typing marks the cache stale, and Text then reads the pane again.
    if (!applying_) shown_valid_ = false;
  });
}

std::string ConsolePane::Text() {
  if (shown_valid_) return shown_;
  return pane_->toPlainText().toStdString();
}

void ConsolePane::SetText(const std::string& text) {
  const std::string before = Text();
  const target::PaneChange change = target::PlanPaneChange(before, text);

  // Follow the console's end unless the user has scrolled up to read.
  QScrollBar* bar = pane_->verticalScrollBar();
  // These are read before editing, since removing or adding lines moves the bar's value and
  // maximum.
  const bool at_end = bar->value() >= bar->maximum();
  const int position = bar->value();

  applying_ = true;
  if (change.replace_all) {
    pane_->setPlainText(QString::fromStdString(change.append));
  } else {
    QTextDocument* document = pane_->document();
    // These edits are the console's, not the user's: they must not pile up for Ctrl+Z.
    document->setUndoRedoEnabled(false);
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    if (change.drop_lines > 0) {
      // This selects the first drop_lines whole lines from the start so they are removed together.
      cursor.movePosition(QTextCursor::Start);
      cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                          static_cast<int>(change.drop_lines));
      cursor.removeSelectedText();
    }
    if (!change.append.empty()) {
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(QString::fromStdString(change.append));
    }
    cursor.endEditBlock();
    document->setUndoRedoEnabled(true);
  }
  applying_ = false;
  shown_ = text;
  shown_valid_ = true;

  // A pane that was at the end follows the new end; otherwise the earlier position is restored.
  bar->setValue(at_end ? bar->maximum() : position);
}

}  // namespace vandelor::app
