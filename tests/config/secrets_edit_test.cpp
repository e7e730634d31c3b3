/*
 * Tests SetHostSecrets, which rewrites the target_pwd and initiator_pwd of one host in one target
 * of a config text and returns the new text with the target it used. kHandMade mixes comments,
 * tabs, both quote kinds and CR LF. The expected outputs are built from that same text with
 * Replaced, so each one proves that only the two values change. The second test checks that a
 * missing target or host, or a wrong document element, raises a ConfigError naming what the file
 * does hold, and that a file that does not parse reports its line.
 */
#include "config/secrets_edit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/config_file.h"
#include "replaced.h"

namespace vandelor::config {
namespace {

using testing::Replaced;

// Set up by hand: comments, tabs, both quotes, LF and CR LF, two targets with a host of the
// same name in each.
const std::string kHandMade =
    "<?xml version='1.0'?>\n"
    "<!-- cluster disks -->\n"
    "<root app=\"vandelor\" time=\"\">\r\n"
    "\t<console ip=\"\" port=\"3260\" debug_level=\"1\"/>\n"
    "\t<target name=\"vandelor\" ip=\"::1\" port=\"3260\" portal=\"1\">\n"
    "\t\t<host name=\"iqn.node-a\"\n"
    "\t\t      target_pwd='old &amp; one-1'   initiator_pwd=''>  <!-- node A -->\n"
    "\t\t\t<lun id=\"0\" type=\"0\" path=\"/shared.img\" capacity=\"2048\"/>\n"
    "\t\t</host>\n"
    "\t</target>\n"
    "\t<target name=\"archive\" ip=\"::1\" port=\"3260\" portal=\"2\">\n"
    "\t\t<host name=\"iqn.node-a\"><lun id=\"1\" type=\"0\" path=\"/a.img\" capacity=\"2048\"/>"
    "</host>\n"
    "\t</target>\n"
    "</root>\n";

// A value keeps its attribute's quote character, so inside single quotes ' becomes &apos; while "
// stays bare, and < > & are escaped either way. Writing the value the text already decodes to
// keeps its "&amp;" spelling untouched. A host without the attributes gets both appended in double
// quotes, with a tab written as &#9;.
TEST(SetHostSecrets, ChangesTheTwoValuesAndNotOneByteMore) {
  const struct {
    const char* name;
    SecretsChange change;
    std::string expected;
  } cases[] = {
      {"in their own quotes, escaped",
       {"iqn.node-a", "vandelor", "it's <new> & \"long\"", "second-secret-2"},
       Replaced(kHandMade, "target_pwd='old &amp; one-1'   initiator_pwd=''",
                "target_pwd='it&apos;s &lt;new&gt; &amp; \"long\"'   "
                "initiator_pwd='second-secret-2'")},
      {"cleared",
       {"iqn.node-a", "vandelor", "", ""},
       Replaced(kHandMade, "target_pwd='old &amp; one-1'", "target_pwd=''")},
      {"the same value keeps its text", {"iqn.node-a", "vandelor", "old & one-1", ""}, kHandMade},
      {"added where missing, in the other target",
       {"iqn.node-a", "archive", "tab\there-12", ""},
       Replaced(kHandMade, "<host name=\"iqn.node-a\"><lun",
                "<host name=\"iqn.node-a\" target_pwd=\"tab&#9;here-12\" initiator_pwd=\"\"><lun")},
  };
  for (const auto& c : cases) {
    const SecretsEdited edited = SetHostSecrets(kHandMade, c.change);
    EXPECT_EQ(edited.document, c.expected) << c.name;
    // Every row names its target, so the returned target must equal it.
    EXPECT_EQ(edited.target, c.change.target) << c.name;
  }
}

// With no target given and two present, the message asks for --target. An empty list of hosts
// prints as "none".
TEST(SetHostSecrets, NamesWhatThereIsWhenTheHostOrTargetIsNotFound) {
  const struct {
    std::string document;
    SecretsChange change;
    std::string message;
  } cases[] = {
      {kHandMade,
       {"iqn.node-a", "", "", ""},
       "it has 2 targets; name one with --target (targets there: \"vandelor\", \"archive\")"},
      {kHandMade,
       {"iqn.node-a", "backup", "", ""},
       "it has no target named \"backup\" (targets there: \"vandelor\", \"archive\")"},
      {kHandMade,
       {"iqn.node-b", "vandelor", "", ""},
       "target \"vandelor\" has no host named \"iqn.node-b\" (hosts there: \"iqn.node-a\")"},
      {"<root><target name=\"t\"/></root>",
       {"h", "", "", ""},
       "target \"t\" has no host named \"h\" (hosts there: none)"},
      {"<config/>", {"h", "", "", ""}, "it has no <root> element as its document element"},
  };
  for (const auto& c : cases) {
    try {
      SetHostSecrets(c.document, c.change);
      // Reached only if SetHostSecrets returned instead of throwing.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A file that does not parse is told with its line.
  try {
    SetHostSecrets(Replaced(kHandMade, "old &amp; one-1", "old & one-1"),
                   {"iqn.node-a", "", "", ""});
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("\nLine: 7\n"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vandelor::config
