// What XML 1.0 allows in a document, checked where the parser used here is lenient.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandelor::config {

// A character XML 1.0 allows in a document (its Char production).
bool IsXmlChar(char32_t c);

// The first character at or after `at` decoded from UTF-8, with its length in bytes; nullopt
// for a byte sequence that is not UTF-8 (overlong forms and surrogates included).
struct DecodedChar {
  char32_t value;
  std::size_t length;
};
std::optional<DecodedChar> DecodeUtf8(std::string_view text, std::size_t at);

// The first character of `text` that an XML 1.0 document cannot carry, even as a character
// reference, as "U+0001"; or "invalid UTF-8". Nullopt when every character is allowed.
std::optional<std::string> FirstCharacterXmlCannotCarry(std::string_view text);

struct XmlFault {
  std::string reason;
  std::size_t offset;      // byte offset in the document
  bool malformed = false;  // the syntax itself is broken there; a parser's own words are better
};

// The first thing in `document` that is not well-formed XML 1.0 although a lenient parser
// would take it: bytes that are not UTF-8 or not XML characters, references to undefined
// entities or to characters XML does not allow, a raw '<' in an attribute value, a repeated
// attribute, text before or after the document element, and an XML declaration anywhere but
// at the very start. Syntax the parser itself refuses is left to it.
std::optional<XmlFault> FindXmlFault(std::string_view document);

}  // namespace vandelor::config
