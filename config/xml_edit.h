// Changes to the text of an XML document that leave every other byte as it was: a hand-made
// file keeps its comments, its layout, its quotes and its character references wherever no
// value changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace vandelor::config {

// The text of an attribute value between `quote`s: the characters XML reserves, the quote
// itself and the line breaks and tabs a parser would turn into spaces are written as
// references.
std::string EscapeAttributeValue(std::string_view value, char quote = '"');

class XmlTextEdits {
 public:
  // `text` is the document `elements` passed to SetAttribute were parsed from, by load_buffer
  // (so that their offsets count bytes of this text); it must outlive this object.
  explicit XmlTextEdits(std::string_view text) : text_(text) {}

  // Sets attribute `name` of `element` to `value`. An attribute that already holds `value`
  // keeps its text; another value is written in the quotes it had; a missing attribute is added
  // after the element's last one. Throws std::logic_error when the element does not stand in
  // the text where the parser saw it.
  void SetAttribute(const pugi::xml_node& element, const char* name, std::string_view value);

  // The text with every change made.
  std::string Result() const;

 private:
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };
  std::string_view text_;
  std::vector<Edit> edits_;
};

}  // namespace vandelor::config
