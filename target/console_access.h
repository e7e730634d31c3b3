// Finding the target's console window, reading its text, and who runs in it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console_host.h"

namespace vandelor::target {

// The output pane as the console mirror sees it.
class OutputPane {
 public:
  virtual ~OutputPane() = default;
  virtual std::string Text() = 0;
  virtual void SetText(const std::string& text) = 0;
};

// The first window, in the host's order, whose title contains `path`, ignoring the case of
// ASCII letters only; untitled windows are passed over. Empty when there is none.
std::string FindTargetWindow(platform::ConsoleHost& host, const std::string& path);

// Makes the window's text (history and screen, without the blank lines below the last text)
// the pane's whole text. Leaves the pane alone when the window is gone or the text is the one
// the pane already shows, so that a selection in the pane survives.
void CaptureConsole(platform::ConsoleHost& host, const std::string& window, OutputPane& pane);

// The process running in the window; 0 when the window is gone or its program has ended.
std::uint32_t WindowOwner(platform::ConsoleHost& host, const std::string& window);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

}  // namespace vandelor::target
