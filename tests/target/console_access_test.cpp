/*
 * Checks the console helpers against FakeHost. FindTargetWindow picks a window by its title,
 * CaptureConsole copies a window's text into a FakeForm pane, and WindowOwner reads the number
 * stored with a window. Each test first fills the fake's windows and texts, then calls the helper
 * and reads the result back from the fake.
 */
#include "target/console_access.h"

#include <gtest/gtest.h>

#include "fakes.h"

using vandelor::platform::ConsoleWindow;
using namespace vandelor::target;
using vandelor::testing::FakeForm;
using vandelor::testing::FakeHost;

namespace {

// One table row: the host's windows as id, title and number, the path sought, and the id expected,
// or an empty string when nothing should match.
struct FindCase {
  const char* name;
  std::vector<ConsoleWindow> windows;
  std::string path;
  std::string found;
};

class Find : public testing::TestWithParam<FindCase> {};

TEST_P(Find, PicksTheFirstWindowWhoseTitleHoldsThePath) {
  FakeHost host;
  host.windows = GetParam().windows;
  EXPECT_EQ(FindTargetWindow(host, GetParam().path), GetParam().found);
}

// A title of more than a hundred characters must still match in full.
const std::string kLong = "/srv/" + std::string(90, 'd') + "/vandelor";

INSTANTIATE_TEST_SUITE_P(
    Table, Find,
    testing::Values(
        FindCase{"exact", {{"@1", "/apps/vandelor", 10}}, "/apps/vandelor", "@1"},
        FindCase{"ascii_case_ignored", {{"@1", "/APPS/VANDELOR", 10}}, "/apps/vandelor", "@1"},
        FindCase{
            "words_around", {{"@1", "run: /apps/vandelor (hidden)", 10}}, "/apps/vandelor", "@1"},
        FindCase{"first_of_two_wins",
                 {{"@4", "/apps/vandelor", 10}, {"@2", "/apps/vandelor", 11}},
                 "/apps/vandelor",
                 "@4"},
        FindCase{"others_skipped",
                 {{"@1", "/apps/other", 10}, {"@2", "", 11}, {"@3", "/apps/vandelor", 12}},
                 "/apps/vandelor",
                 "@3"},
        FindCase{"no_match", {{"@1", "/apps/other", 10}}, "/apps/vandelor", ""},
        FindCase{"empty_host", {}, "/apps/vandelor", ""},
        FindCase{"dead_window_still_found", {{"@1", "/apps/vandelor", 0}}, "/apps/vandelor", "@1"},
        // Whole titles are compared, so long paths are found.
        FindCase{"path_of_ninety_nine_characters", {{"@7", kLong, 10}}, kLong, "@7"},
        // Only a to z are folded: Ä and ä differ.
        FindCase{"non_ascii_case_differs",
                 {{"@1", "/d/\xC3\x84/vandelor", 10}},
                 "/d/\xC3\xA4/vandelor",
                 ""},
        FindCase{
            "non_ascii_same", {{"@1", "/D/\xC3\xA4/VANDELOR", 10}}, "/d/\xC3\xA4/vandelor", "@1"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CaptureConsole, ShowsTheTextWithoutTheBlankScreenBelowIt) {
  FakeHost host;
  host.windows = {{"@1", "/a/vandelor", 10}};
  // Trailing lines that are empty or hold only spaces are dropped, while blank lines between text
  // and leading indentation stay, as the expected output shows.
  host.texts["@1"] = "banner\n  indented\n\ncount 1\n\n  \n\n";
  FakeForm pane;
  pane.output = "process created";
  CaptureConsole(host, "@1", pane);
  EXPECT_EQ(pane.output, "banner\n  indented\n\ncount 1");
}

TEST(CaptureConsole, LeavesThePaneAloneWhenNothingChangedOrTheWindowIsGone) {
  FakeHost host;
  host.windows = {{"@1", "/a/vandelor", 10}};
  host.texts["@1"] = "count 1\n\n";
  FakeForm pane;
  CaptureConsole(host, "@1", pane);
  CaptureConsole(host, "@1", pane);
  // output_writes counts the pane's writes, so the second, unchanged capture must not write again.
  EXPECT_EQ(pane.output_writes, 1);

  host.windows.clear();
  // The text is still in host.texts, but the window is no longer listed, so the pane keeps its
  // last text.
  CaptureConsole(host, "@1", pane);
  EXPECT_EQ(pane.output, "count 1");
  EXPECT_EQ(pane.output_writes, 1);
}

TEST(CaptureConsole, AnEmptyConsoleEmptiesThePane) {
  FakeHost host;
  host.windows = {{"@1", "/a/vandelor", 10}};
  host.texts["@1"] = "\n\n\n";
  FakeForm pane;
  pane.output = "process created";
  CaptureConsole(host, "@1", pane);
  EXPECT_EQ(pane.output, "");
}

TEST(CaptureConsole, ReplacesBytesThatAreNotUtf8) {
  FakeHost host;
  host.windows = {{"@1", "/a/vandelor", 10}};
  host.texts["@1"] = "caf\xC3\xA9 \xFF\xC3 ok";
  FakeForm pane;
  CaptureConsole(host, "@1", pane);
  // The lone 0xFF and the 0xC3 with no continuing byte each become one U+FFFD, encoded EF BF BD,
  // while the valid two-byte sequence before them is kept.
  EXPECT_EQ(pane.output, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ok");
}

TEST(WindowOwner, IsZeroForAnEndedProgramOrAMissingWindow) {
  FakeHost host;
  host.windows = {{"@1", "/a/vandelor", 4321}, {"@2", "/a/vandelor", 0}};
  // WindowOwner returns the window's third field, and 0 both when that field is 0 and for an id
  // the host does not list.
  EXPECT_EQ(WindowOwner(host, "@1"), 4321u);
  EXPECT_EQ(WindowOwner(host, "@2"), 0u);
  EXPECT_EQ(WindowOwner(host, "@9"), 0u);
}

}  // namespace
