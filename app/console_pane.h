// The output pane as the console mirror fills it.
#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <string>

namespace vandelor::app {

// Replaces the pane's text with each capture, but edits only what changed: a console adds at
// its end and drops lines at the top, and redrawing a whole history twice a second would keep
// the window busy for tens of milliseconds a pass. A selection and the scroll position survive.
class ConsolePane {
 public:
  explicit ConsolePane(QPlainTextEdit* pane);

  std::string Text();
  void SetText(const std::string& text);

 private:
  QPlainTextEdit* pane_;
  // What the last SetText left in the pane; stale once anything else has changed it (a status
  // line, the user typing), and then the pane itself is read.
  std::string shown_;
  bool shown_valid_ = false;
  bool applying_ = false;
};

}  // namespace vandelor::app
