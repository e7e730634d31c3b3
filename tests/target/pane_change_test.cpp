/*
 * Checks PlanPaneChange, which turns the text a pane shows into the next capture by dropping whole
 * lines at the top and appending, or by replacing everything. Each case is checked twice: against
 * the expected plan, and by applying the plan with Apply and comparing the result with the
 * capture.
 */
#include "target/pane_change.h"

#include <gtest/gtest.h>

#include <string>

namespace vandelor::target {
namespace {

// What the window does with a change: removes whole lines at the top, then adds at the end.
std::string Apply(const std::string& shown, const PaneChange& change) {
  if (change.replace_all) return change.append;
  std::size_t cut = 0;
  // Each pass moves `cut` just past the next newline. For "a\nb\nc\nd" with drop_lines 2, cut
  // becomes 2 and then 4, so "c\nd" stays and the append "\ne\nf" completes "c\nd\ne\nf".
  for (std::size_t i = 0; i < change.drop_lines; ++i) cut = shown.find('\n', cut) + 1;
  return shown.substr(cut) + change.append;
}

struct Case {
  const char* name;
  std::string shown;
  std::string next;
  bool replace_all;
  std::size_t drop_lines;
};

class PaneChangeTest : public ::testing::TestWithParam<Case> {};

TEST_P(PaneChangeTest, TurnsTheShownTextIntoTheNextCapture) {
  const Case& c = GetParam();
  const PaneChange change = PlanPaneChange(c.shown, c.next);
  EXPECT_EQ(change.replace_all, c.replace_all);
  // A plan that replaces everything has no meaningful drop count, so the count is compared only
  // for incremental plans.
  if (!c.replace_all) {
    EXPECT_EQ(change.drop_lines, c.drop_lines);
  }
  // This round trip is the real contract: whatever the plan is, applying it must reproduce the
  // capture exactly.
  EXPECT_EQ(Apply(c.shown, change), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PaneChangeTest,
    ::testing::Values(Case{"FirstCapture", "", "banner\nline 1", true, 0},
                      Case{"LinesAdded", "banner\nline 1", "banner\nline 1\nline 2\nline 3", false,
                           0},
                      Case{"LastLineContinued", "banner\nprom", "banner\nprompt> \nnext", false, 0},
                      Case{"HistoryFullTopLinesGone", "a\nb\nc\nd", "c\nd\ne\nf", false, 2},
                      Case{"OneLineScrolledNothingNew", "a\nb\nc", "b\nc", false, 1},
                      Case{"RepeatedLinesPickTheRightStart", "x\nx\nx\ny", "x\nx\ny\nz", false, 1},
                      Case{"ConsoleCleared", "a\nb\nc", "fresh", true, 0},
                      Case{"LineEditedInPlace", "a\nb\nc", "a\nB\nc\nd", true, 0},
                      Case{"FirstLineMatchesMidLineOnly", "xa\nb", "a\nb\nc", true, 0},
                      Case{"CaptureEmptied", "a\nb", "", true, 0},
                      Case{"BlankFirstLineAfterScroll", "a\n\nb", "\nb\nc", false, 1}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// The 2000 equal lines give many places where the old text could line up with the new. The capture
// also prepends "other", so no scroll matches it, and the plan must replace everything.
TEST(PaneChange, ManyIdenticalLinesFallBackToRedrawingRatherThanSearchingLong) {
  std::string shown;
  for (int i = 0; i < 2000; ++i) shown += "same\n";
  shown += "end";
  const std::string next = "other\n" + shown;
  const PaneChange change = PlanPaneChange(shown, next);
  EXPECT_TRUE(change.replace_all);
  EXPECT_EQ(Apply(shown, change), next);
}

}  // namespace
}  // namespace vandelor::target
