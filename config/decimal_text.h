// Whole numbers as the settings hold them: text in edit boxes and in config.xml.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vandelor {

// A text that is not a whole number in the accepted grammar, or is out of range.
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(std::string_view text);
};

// Reads a signed 32-bit integer: optional leading blanks, at most one sign, then decimal
// digits within range, or up to eight hexadecimal digits after "$", "x" or "0x" taken as a
// 32-bit pattern; nothing may follow. Throws ConversionError otherwise.
std::int32_t StrToInt(std::string_view text);

// The same grammar for 64-bit values (up to sixteen hexadecimal digits), for sizes of
// images of a terabyte and more.
std::int64_t StrToInt64(std::string_view text);

// Plain decimal digits, a leading minus sign when negative, no grouping.
std::string IntToStr(std::int64_t value);

}  // namespace vandelor
