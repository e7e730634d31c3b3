#include "target/console_access.h"

#include <optional>

namespace vandelor::target {

namespace {

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string WithoutTrailingBlankLines(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = text.rfind('\n', end - 1);
    const std::size_t line_start = start == std::string::npos ? 0 : start + 1;
    if (!IsBlankLine(std::string_view(text).substr(line_start, end - line_start))) break;
    end = start == std::string::npos ? 0 : start;
  }
  return text.substr(0, end);
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string ValidUtf8(const std::string& text) {
  // Runs of valid text are copied whole: a console history is hundreds of kilobytes, read
  // twice a second, and nearly always valid.
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8Length(text, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(text, copied, i - copied);
    out += "\xEF\xBF\xBD";
    copied = ++i;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string FindTargetWindow(platform::ConsoleHost& host, const std::string& path) {
  const std::string wanted = AsciiUpper(path);
  for (const platform::ConsoleWindow& w : host.Windows()) {
    if (w.title.empty()) continue;
    if (AsciiUpper(w.title).find(wanted) != std::string::npos) return w.id;
  }
  return {};
}

void CaptureConsole(platform::ConsoleHost& host, const std::string& window, OutputPane& pane) {
  const std::optional<std::string> text = host.Capture(window);
  if (!text) return;
  // The pane holds valid text only; comparing like with like keeps an unchanged console
  // from resetting the user's selection on every pass.
  const std::string shown = ValidUtf8(WithoutTrailingBlankLines(*text));
  if (shown != pane.Text()) pane.SetText(shown);
}

std::uint32_t WindowOwner(platform::ConsoleHost& host, const std::string& window) {
  for (const platform::ConsoleWindow& w : host.Windows())
    if (w.id == window) return w.owner;
  return 0;
}

}  // namespace vandelor::target
