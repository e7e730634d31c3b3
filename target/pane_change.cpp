#include "target/pane_change.h"

#include <algorithm>

namespace vandelor::target {

namespace {

// Lines that repeat word for word (a banner printed again, blank lines) give several places
// where the next capture could begin; past this many it is cheaper to redraw.
constexpr int kMaxCandidates = 8;

PaneChange FromOffset(std::string_view shown, std::string_view next, std::size_t offset) {
  PaneChange change;
  change.drop_lines = static_cast<std::size_t>(
      std::count(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
  change.append = std::string(next.substr(shown.size() - offset));
  return change;
}

// True when what remains of `shown` from `offset` on is where `next` begins.
bool ContinuesAt(std::string_view shown, std::string_view next, std::size_t offset) {
  const std::string_view rest = shown.substr(offset);
  return rest.size() <= next.size() && next.substr(0, rest.size()) == rest;
}

}  // namespace

PaneChange PlanPaneChange(std::string_view shown, std::string_view next) {
  if (!shown.empty()) {
    if (ContinuesAt(shown, next, 0)) return FromOffset(shown, next, 0);
    // Lines scrolled off the top: the next capture begins with one of the shown lines.
    const std::string_view first_line = next.substr(0, next.find('\n'));
    int candidates = 0;
    for (std::size_t at = shown.find(first_line); at < shown.size();
         at = shown.find(first_line, at + 1)) {
      if (at != 0 && shown[at - 1] != '\n') continue;
      if (ContinuesAt(shown, next, at)) return FromOffset(shown, next, at);
      if (++candidates == kMaxCandidates) break;
    }
  }
  PaneChange change;
  change.replace_all = true;
  change.append = std::string(next);
  return change;
}

}  // namespace vandelor::target
