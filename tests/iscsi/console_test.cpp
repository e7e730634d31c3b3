#include "iscsi/console.h"

#include <gtest/gtest.h>

#include <string>

namespace vandelor::iscsi {
namespace {

TEST(PrintableLine, KeepsTextAndDefusesControlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"login: initiator iqn.2026-01.example:host", "login: initiator iqn.2026-01.example:host"},
      {"iqn.x\n12:00:00 login: initiator forged", "iqn.x?12:00:00 login: initiator forged"},
      {"iqn.\x1b]52;c;aGk=\x07x", "iqn.?]52;c;aGk=?x"},
      {"tab\there\rdel\x7f", "tab?here?del?"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},  // UTF-8 letters stay
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableLine(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vandelor::iscsi
