#include "iscsi/pdu/text_codec.h"

#include <algorithm>
#include <cctype>

namespace vandelor::iscsi {
namespace {

// The key-name characters, and '#' of the public extension keys (X#name).
bool KeyCharOk(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
         c == '@' || c == '_' || c == '#';
}

}  // namespace

std::optional<std::vector<KeyValue>> ParseTextData(std::span<const std::uint8_t> data) {
  std::vector<KeyValue> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = pos;
    while (end < data.size() && data[end] != 0) ++end;
    const std::string_view pair(reinterpret_cast<const char*>(data.data()) + pos, end - pos);
    pos = end + 1;
    if (pair.empty()) {
      // Trailing NULs (padding) end the list; a NUL between pairs is malformed.
      for (std::size_t i = end; i < data.size(); ++i)
        if (data[i] != 0) return std::nullopt;
      break;
    }
    const auto eq = pair.find('=');
    // A key longer than the 63 characters a key may have is still a key: not understood.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const auto key = pair.substr(0, eq);
    if (!std::all_of(key.begin(), key.end(), KeyCharOk)) return std::nullopt;
    out.push_back({std::string(key), std::string(pair.substr(eq + 1))});
  }
  return out;
}

void AppendKey(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  out.append(value);
  out.push_back('\0');
}

std::size_t MaxValueLength(std::string_view key) {
  if (key == "InitiatorName" || key == "TargetName") return kMaxNameLength;
  if (key == "CHAP_C" || key == "CHAP_R") return kMaxEncodedBinaryLength;
  return kMaxValueLength;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return LowerCase(a) == LowerCase(b);
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
    if (text.size() > 16) return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    std::uint64_t next;
    if (__builtin_mul_overflow(v, static_cast<std::uint64_t>(base), &next) ||
        __builtin_add_overflow(next, static_cast<std::uint64_t>(d), &next)) {
      return std::nullopt;
    }
    v = next;
  }
  return v;
}

}  // namespace vandelor::iscsi
