// Text key=value pairs of Login and Text PDUs, as they travel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandelor::iscsi {

struct KeyValue {
  std::string key;
  std::string value;
};

// Splits a data segment of NUL-terminated key=value pairs. nullopt when a pair has no '=',
// an empty key, or a key with characters outside the allowed set. Keys of any length pass
// (NegotiateKey does not understand the over-long ones). A missing final NUL is tolerated
// (padding may already have been stripped).
std::optional<std::vector<KeyValue>> ParseTextData(std::span<const std::uint8_t> data);

void AppendKey(std::string& out, std::string_view key, std::string_view value);

// The longest value a key may carry (RFC 7143, 6.1 and 4.2.7): an iSCSI name 223 bytes, the
// binary values of CHAP (a challenge or response of up to 1024 bytes, encoded) 4096, any other
// value 255.
inline constexpr std::size_t kMaxNameLength = 223;
inline constexpr std::size_t kMaxValueLength = 255;
inline constexpr std::size_t kMaxEncodedBinaryLength = 4096;
std::size_t MaxValueLength(std::string_view key);

// iSCSI names compare without regard to case (they are normalised to lower case).
std::string LowerCase(std::string_view s);
bool SameName(std::string_view a, std::string_view b);

// Parses a numerical value (decimal, or hexadecimal after 0x); nullopt on anything else.
std::optional<std::uint64_t> ParseNumber(std::string_view text);

}  // namespace vandelor::iscsi
