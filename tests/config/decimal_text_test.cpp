/*
 * Checks the integer parsers StrToInt and StrToInt64 against tables of accepted and refused texts,
 * and IntToStr against fixed decimal output. Each table row goes through Try, which turns a
 * ConversionError into nullopt after checking its message, so a row's expected optional compares
 * directly with the result. The tables pin down the grammar: leading spaces only, at most one
 * sign, decimal digits or hex after $, x or 0x, and hex that wraps into negative values at the
 * type's width.
 */
#include "config/decimal_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vandelor {
namespace {

// Returns the parsed value wrapped in an optional. A ConversionError must also carry the exact
// quoted-text message, so a row refused with other wording fails here as well. Any other exception
// escapes and fails the whole test.
template <typename F>
auto Try(F parse, const std::string& text) -> std::optional<decltype(parse(text))> {
  try {
    return parse(text);
  } catch (const ConversionError& e) {
    EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid integer value");
    return std::nullopt;
  }
}

struct Case {
  const char* text;
  std::optional<std::int32_t> value;  // nullopt: a conversion error
};

TEST(StrToInt, AcceptsExactlyTheGrammar) {
  // Hex counts bits of the 32-bit width: "$80000000" is INT32_MIN and "$FFFFFFFF" is -1. Nine hex
  // digits are refused even with a leading zero ("$000000001"), while decimal leading zeros pass
  // ("0002147483647"). Only spaces may lead, so a tab is refused, and trailing spaces are refused
  // too.
  const Case cases[] = {
      {"0", 0},
      {"00", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"   7", 7},
      {" -7", -7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"0002147483647", 2147483647},
      {"$10", 16},
      {"$ff", 255},
      {"$FF", 255},
      {"x1A", 26},
      {"X1a", 26},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-$10", -16},
      {"+0x10", 16},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", std::numeric_limits<std::int32_t>::min()},
      {"$FFFFFFFF", -1},
      {"$0000000A", 10},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"$000000001", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"0x", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"12,000", std::nullopt},
      {"1.0", std::nullopt},
      {"\t1", std::nullopt},
      {"$g", std::nullopt},
      {"$1 ", std::nullopt},
      {"0x$1", std::nullopt},
      {"$0x1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Try(StrToInt, c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(StrToInt64, SameGrammarWiderRange) {
  struct Case64 {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // At 64 bits "$FFFFFFFF" reads as 4294967295 instead of -1, sixteen F digits give -1, and
  // seventeen hex digits are refused.
  const Case64 cases[] = {
      {"2147483648", 2147483648LL},
      {"4294967296", 4294967296LL},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"$FFFFFFFF", 4294967295LL},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"$10000000000000000", std::nullopt},
      {"  -12", -12},
      {"12 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case64& c : cases) {
    EXPECT_EQ(Try(StrToInt64, c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(IntToStr, PlainDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(1048576), "1048576");
  EXPECT_EQ(IntToStr(-1), "-1");
  // INT64_MIN is the one value whose magnitude has no positive int64_t counterpart.
  EXPECT_EQ(IntToStr(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace vandelor
