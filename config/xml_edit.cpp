#include "config/xml_edit.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace vandelor::config {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where an attribute's value stands in a start tag.
struct ValueSpan {
  std::size_t begin = 0;  // the first character after the opening quote
  std::size_t end = 0;    // the closing quote
  char quote = '"';
};

// Walks the start tag at `tag` (its '<') of a document a parser has taken, so its syntax is
// sound. Finds attribute `name`, or the place after the last attribute where one is added.
class StartTag {
 public:
  StartTag(std::string_view text, std::size_t tag, std::string_view name) {
    std::size_t at = tag + 1;
    while (at < text.size() && !IsBlank(text[at]) && text[at] != '/' && text[at] != '>') ++at;
    insert_at_ = at;
    for (;;) {
      while (at < text.size() && IsBlank(text[at])) ++at;
      if (at >= text.size()) throw std::logic_error("start tag without end");
      if (text[at] == '/' || text[at] == '>') return;
      const std::size_t name_begin = at;
      while (at < text.size() && !IsBlank(text[at]) && text[at] != '=') ++at;
      const std::string_view found = text.substr(name_begin, at - name_begin);
      while (at < text.size() && text[at] != '"' && text[at] != '\'') ++at;
      if (at >= text.size()) throw std::logic_error("attribute without value");
      const char quote = text[at];
      const std::size_t value_end = text.find(quote, at + 1);
      if (value_end == std::string_view::npos) throw std::logic_error("value without end");
      if (found == name) value_ = ValueSpan{at + 1, value_end, quote};
      at = value_end + 1;
      insert_at_ = at;
    }
  }

  const std::optional<ValueSpan>& value() const { return value_; }
  std::size_t insert_at() const { return insert_at_; }

 private:
  std::optional<ValueSpan> value_;
  std::size_t insert_at_ = 0;
};

}  // namespace

std::string EscapeAttributeValue(std::string_view value, char quote) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (c == '"' && quote == '"') {
          out += "&quot;";
        } else if (c == '\'' && quote == '\'') {
          out += "&apos;";
        } else {
          out += c;
        }
    }
  }
  return out;
}

void XmlTextEdits::SetAttribute(const pugi::xml_node& element, const char* name,
                                std::string_view value) {
  const pugi::xml_attribute current = element.attribute(name);
  if (current && value == current.value()) return;
  // The parser counts an element's place at its name, just after the '<'.
  const std::ptrdiff_t at = element.offset_debug();
  const std::size_t name_length = std::strlen(element.name());
  if (at < 1 || static_cast<std::size_t>(at) + name_length > text_.size() ||
      text_[static_cast<std::size_t>(at) - 1] != '<' ||
      text_.substr(static_cast<std::size_t>(at), name_length) != element.name()) {
    throw std::logic_error(std::string("element <") + element.name() + "> not found in the text");
  }
  const StartTag tag(text_, static_cast<std::size_t>(at) - 1, name);
  if (tag.value()) {
    const ValueSpan& span = *tag.value();
    edits_.push_back({span.begin, span.end, EscapeAttributeValue(value, span.quote)});
    return;
  }
  edits_.push_back({tag.insert_at(), tag.insert_at(),
                    std::string(" ") + name + "=\"" + EscapeAttributeValue(value) + "\""});
}

std::string XmlTextEdits::Result() const {
  std::vector<Edit> edits = edits_;
  // Stable: two attributes added to one element keep the order they were set in.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text_.size());
  std::size_t done = 0;
  for (const Edit& edit : edits) {
    out.append(text_.substr(done, edit.begin - done));
    out += edit.text;
    done = edit.end;
  }
  out.append(text_.substr(done));
  return out;
}

}  // namespace vandelor::config
