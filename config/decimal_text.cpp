/*
 * Converts between integer text and 32- or 64-bit integers. StrToInt and StrToInt64 both run one
 * template parser: it skips leading spaces, takes one optional sign and an optional hex prefix,
 * then either builds a hex bit pattern no wider than the type or adds up a decimal magnitude with
 * an overflow check. Any other character, trailing spaces included, throws ConversionError
 * carrying the whole text.
 */
#include "config/decimal_text.h"

#include <limits>

namespace vandelor {

ConversionError::ConversionError(std::string_view text)
    : std::runtime_error("'" + std::string(text) + "' is not a valid integer value") {}

namespace {

// Gives -1 both for a non-digit and for a digit too large for the base, so 'a' in base 10 (value
// 10) is rejected.
int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

// Shared by both widths: Bits is the width of the result, which also caps the number of
// hexadecimal digits (a bit pattern, so "$FFFFFFFF" is -1 at 32 bits).
template <typename Int>
Int Parse(std::string_view text) {
  using Unsigned = std::make_unsigned_t<Int>;
  // Eight digits at 32 bits, sixteen at 64.
  constexpr std::size_t kMaxHexDigits = sizeof(Int) * 2;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // An empty text, a lone sign or a bare prefix such as "-$" has no digits left and is refused
  // here.
  if (i == text.size()) throw ConversionError(text);

  if (base == 16) {
    // Leading zeros count, so "$000000001" (nine digits) is refused at 32 bits.
    if (text.size() - i > kMaxHexDigits) throw ConversionError(text);
    Unsigned pattern = 0;
    for (; i < text.size(); ++i) {
      const int d = DigitValue(text[i], 16);
      if (d < 0) throw ConversionError(text);
      pattern = static_cast<Unsigned>(pattern * 16u + static_cast<Unsigned>(d));
    }
    // A sign negates the pattern in two's complement: "-$1" gives -1.
    if (negative) pattern = static_cast<Unsigned>(Unsigned{0} - pattern);
    return static_cast<Int>(pattern);
  }

  // Accumulate the magnitude unsigned so the most negative value is reachable.
  const Unsigned limit = negative ? Unsigned(std::numeric_limits<Int>::max()) + 1u
                                  : Unsigned(std::numeric_limits<Int>::max());
  Unsigned magnitude = 0;
  for (; i < text.size(); ++i) {
    const int d = DigitValue(text[i], 10);
    if (d < 0) throw ConversionError(text);
    // At 32 bits the positive limit is 2147483647: with magnitude 214748364, digit 7 passes
    // ((2147483640)/10 = 214748364), but digit 8 fails. The negative limit is one larger, so
    // "-2147483648" passes.
    if (magnitude > (limit - static_cast<Unsigned>(d)) / 10u) throw ConversionError(text);
    magnitude = static_cast<Unsigned>(magnitude * 10u + static_cast<Unsigned>(d));
  }
  return negative ? static_cast<Int>(Unsigned{0} - magnitude) : static_cast<Int>(magnitude);
}

}  // namespace

std::int32_t StrToInt(std::string_view text) {
  return Parse<std::int32_t>(text);
}
std::int64_t StrToInt64(std::string_view text) {
  return Parse<std::int64_t>(text);
}
std::string IntToStr(std::int64_t value) {
  return std::to_string(value);
}

}  // namespace vandelor
