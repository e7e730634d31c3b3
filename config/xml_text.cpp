/*
 * Checks a document for what XML 1.0 forbids but a lenient parser accepts, in two independent
 * passes over the same bytes. The first decodes the whole text with DecodeUtf8 and stops at the
 * first sequence that is not UTF-8 or whose character fails IsXmlChar. A Scanner then walks the
 * markup from the start, tracking element depth and whether any start tag was seen, and stops at
 * the first reference, attribute, stray text or misplaced declaration it objects to. FindXmlFault
 * returns whichever fault lies at the smaller byte offset, and FirstCharacterXmlCannotCarry
 * applies the same decoder and test to a bare string.
 */
#include "config/xml_text.h"

#include <cstdint>
#include <cstdio>
#include <unordered_set>

namespace vandelor::config {
namespace {

// At least four uppercase hex digits after "U+": 0x1 gives "U+0001", 0x1F600 gives "U+1F600"; the
// longest char32_t needs 11 bytes with the terminator, so 16 is enough.
std::string CodePoint(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

// Only the four characters of XML's S production; form feed and vertical tab are not blank here.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Walks the markup just far enough to see what the parser lets through. It gives up (a
// "malformed" fault) where the syntax itself is broken; the parser names that better when it
// sees it too.
class Scanner {
 public:
  explicit Scanner(std::string_view d) : d_(d) {}

  // A leading UTF-8 byte order mark is skipped first, so `start` is the position an XML
  // declaration must occupy. Markup and Reference advance p_ themselves, which is why their
  // branches continue instead of reaching ++p_.
  std::optional<XmlFault> Run() {
    if (d_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    const std::size_t start = p_;
    while (p_ < d_.size()) {
      const char c = d_[p_];
      if (c == '<') {
        if (auto fault = Markup(start)) return fault;
        continue;
      }
      // Tested before the '&' branch, so a reference outside the document element is reported as
      // outside text; depth at or below zero counts as outside.
      if (depth_ <= 0 && !IsBlank(c)) return Fault(OutsideText(), p_);
      if (c == '&') {
        if (auto fault = Reference(p_)) return fault;
        continue;
      }
      ++p_;
    }
    return std::nullopt;
  }

 private:
  // root_seen_ is set by any completed start tag, so text between two top-level elements is
  // reported as "after".
  std::string OutsideText() const {
    return root_seen_ ? "Text is not allowed after the document element"
                      : "Text is not allowed before the document element";
  }

  static XmlFault Fault(std::string reason, std::size_t at) { return {std::move(reason), at}; }
  // `malformed` is set so the caller can prefer the parser's own message for broken syntax.
  static XmlFault Malformed(std::size_t at) { return {"Malformed markup", at, true}; }

  // substr shortens the view near the end, so a pattern that would run past the end compares
  // unequal instead of matching a prefix.
  bool At(std::size_t at, std::string_view what) const {
    return d_.substr(at, what.size()) == what;
  }

  // Skips past `end` searched from `from`; false when it never comes.
  bool SkipPast(std::size_t from, std::string_view end) {
    // On failure p_ is left where it was; the caller reports a malformed fault at the markup's
    // start.
    const std::size_t e = d_.find(end, from);
    if (e == std::string_view::npos) return false;
    p_ = e + end.size();
    return true;
  }

  // The order of tests matters: "<!--" and "<![CDATA[" must be recognised before the general "<!",
  // and "</" before falling through to a start tag.
  std::optional<XmlFault> Markup(std::size_t start) {
    const std::size_t at = p_;
    if (At(at, "<!--")) {
      if (!SkipPast(at + 4, "-->")) return Malformed(at);
      return std::nullopt;
    }
    if (At(at, "<![CDATA[")) {
      // A CDATA section outside every element is character data, so it gets the same fault as
      // stray text.
      if (depth_ <= 0) return Fault(OutsideText(), at);
      if (!SkipPast(at + 9, "]]>")) return Malformed(at);
      return std::nullopt;
    }
    if (At(at, "<!")) return Declaration(at);
    if (At(at, "<?")) {
      std::size_t e = at + 2;
      while (e < d_.size() && !IsBlank(d_[e]) && d_[e] != '?') ++e;
      std::string target(d_.substr(at + 2, e - at - 2));
      // OR-ing 0x20 lowercases ASCII letters, so "XML" and "Xml" match too; only case variants of
      // x, m and l can produce "xml".
      for (char& c : target) c = static_cast<char>(c | 0x20);
      // With a byte order mark, `start` is 3, so the declaration may follow it; a blank or comment
      // before "<?xml" makes it misplaced.
      if (target == "xml" && at != start) {
        return Fault("An XML declaration is allowed only at the very start of the document", at);
      }
      if (!SkipPast(at + 2, "?>")) return Malformed(at);
      return std::nullopt;
    }
    if (At(at, "</")) {
      if (!SkipPast(at + 2, ">")) return Malformed(at);
      // End tags only lower the depth; whether names match is left to the parser.
      --depth_;
      return std::nullopt;
    }
    return StartTag(at);
  }

  // <!DOCTYPE ...> with its internal subset, whose quotes and comments may hold '>'.
  std::optional<XmlFault> Declaration(std::size_t at) {
    // `brackets` counts the internal subset's '[' and ']', so a '>' inside it does not end the
    // declaration. Quoted strings jump to their closing quote. For a comment, q is set to the '>'
    // of "-->" and the loop's ++q steps past it.
    int brackets = 0;
    for (std::size_t q = at + 2; q < d_.size(); ++q) {
      const char c = d_[q];
      if (c == '"' || c == '\'') {
        q = d_.find(c, q + 1);
        if (q == std::string_view::npos) break;
      } else if (At(q, "<!--")) {
        q = d_.find("-->", q + 4);
        if (q == std::string_view::npos) break;
        q += 2;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        p_ = q + 1;
        return std::nullopt;
      }
    }
    // Reached when the text ends before the declaration's closing '>' or inside a quote or
    // comment.
    return Malformed(at);
  }

  std::optional<XmlFault> StartTag(std::size_t at) {
    std::size_t q = at + 1;
    // A name runs until a blank, '/', '>', '=' or the end of the text.
    const auto name_end = [this](std::size_t from) {
      while (from < d_.size() && !IsBlank(d_[from]) && d_[from] != '/' && d_[from] != '>' &&
             d_[from] != '=') {
        ++from;
      }
      return from;
    };
    q = name_end(q);
    // A '<' followed directly by a delimiter, as in "<>" or "< a", has no element name.
    if (q == at + 1) return Malformed(at);
    // A set, not a list: a hostile file may give one element a hundred thousand attributes.
    std::unordered_set<std::string_view> names;
    for (;;) {
      while (q < d_.size() && IsBlank(d_[q])) ++q;
      if (q >= d_.size()) return Malformed(at);
      // "/>" closes an empty element and leaves depth unchanged, while '>' opens one. Either way
      // the document element has now been seen.
      if (d_[q] == '>' || At(q, "/>")) {
        const bool empty = d_[q] == '/';
        p_ = q + (empty ? 2 : 1);
        if (!empty) ++depth_;
        root_seen_ = true;
        return std::nullopt;
      }
      const std::size_t name_at = q;
      q = name_end(q);
      if (q == name_at) return Malformed(name_at);
      const std::string_view name = d_.substr(name_at, q - name_at);
      // The set holds views into d_, so names are not copied; with <a x="1" x="2"> the fault
      // points at the second x.
      if (!names.insert(name).second) {
        return Fault("Duplicate attribute '" + std::string(name) + "'", name_at);
      }
      while (q < d_.size() && IsBlank(d_[q])) ++q;
      if (q >= d_.size() || d_[q] != '=') return Malformed(name_at);
      ++q;
      while (q < d_.size() && IsBlank(d_[q])) ++q;
      if (q >= d_.size() || (d_[q] != '"' && d_[q] != '\'')) return Malformed(name_at);
      const char quote = d_[q++];
      while (q < d_.size() && d_[q] != quote) {
        if (d_[q] == '<') return Fault("A '<' is not allowed in an attribute value", q);
        if (d_[q] == '&') {
          // Reference reads and advances p_, so q is passed through p_ and read back. p_ is set
          // again when the tag closes.
          p_ = q;
          if (auto fault = Reference(q)) return fault;
          q = p_;
          continue;
        }
        ++q;
      }
      // The value's closing quote never came.
      if (q >= d_.size()) return Malformed(name_at);
      ++q;
    }
  }

  // A reference at `at` (the '&'); moves past it.
  std::optional<XmlFault> Reference(std::size_t at) {
    // Caps the scan at 65 characters past the '&'. A body of up to 64 characters can still end in
    // ';', and anything longer is reported as a bare '&'.
    constexpr std::size_t kLongest = 64;
    std::size_t q = at + 1;
    while (q < d_.size() && q - at <= kLongest && d_[q] != ';' && !IsBlank(d_[q]) && d_[q] != '<' &&
           d_[q] != '&' && d_[q] != '"' && d_[q] != '\'') {
      ++q;
    }
    // The body must end in ';' before any blank, '<', '&' or quote; "AT&T rules" fails at the
    // blank after "T".
    if (q >= d_.size() || d_[q] != ';') {
      return Fault("A '&' must start a reference such as &amp;", at);
    }
    const std::string_view body = d_.substr(at + 1, q - at - 1);
    p_ = q + 1;
    if (!body.empty() && body.front() == '#') {
      // Only a lowercase 'x' marks hex, so in "&#X41;" the 'X' counts as a non-digit and the
      // reference is malformed.
      const bool hex = body.size() > 1 && body[1] == 'x';
      const std::string_view digits = body.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool ok = !digits.empty();
      for (const char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        // Once past 0x10FFFF, the value is pinned at 0x110000; the next step is at most 0x110000 *
        // 16 + 15, which fits in 32 bits and is pinned again.
        if (value > 0x10FFFF) value = 0x110000;  // stays out of range, never wraps
      }
      if (!ok) return Fault("Malformed character reference &" + std::string(body) + ";", at);
      // &#0; and &#xD800; are refused here, while &#x9; passes.
      if (!IsXmlChar(value)) {
        return Fault("Reference to a character XML does not allow (&" + std::string(body) + ";)",
                     at);
      }
      return std::nullopt;
    }
    // Only the five predefined entities are known; any other name, even one declared in a DOCTYPE,
    // is reported as undefined.
    for (const std::string_view known : {"lt", "gt", "amp", "apos", "quot"}) {
      if (body == known) return std::nullopt;
    }
    return Fault("Reference to undefined entity '" + std::string(body) + "'", at);
  }

  // A view the scanner does not own, so the document must outlive it. depth_ can drop below zero
  // after surplus end tags.
  std::string_view d_;
  std::size_t p_ = 0;
  int depth_ = 0;
  bool root_seen_ = false;
};

}  // namespace

// Excludes the C0 controls other than tab, LF and CR, the surrogates D800–DFFF, and FFFE and FFFF.
bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The lead byte fixes the length and its payload bits, and each continuation byte must be 10xxxxxx
// and adds 6 bits. E2 82 AC gives 2, then 0x82, then 0x20AC, length 3.
std::optional<DecodedChar> DecodeUtf8(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return DecodedChar{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    least = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // `least` rejects overlong forms: C0 80 decodes to 0, below 0x80, so it gets nullopt.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return DecodedChar{value, length};
}

// Stops at the first failing character; an empty text gives nullopt.
std::optional<std::string> FirstCharacterXmlCannotCarry(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<DecodedChar> c = DecodeUtf8(text, at);
    if (!c) return "invalid UTF-8";
    if (!IsXmlChar(c->value)) return CodePoint(c->value);
    at += c->length;
  }
  return std::nullopt;
}

std::optional<XmlFault> FindXmlFault(std::string_view document) {
  std::optional<XmlFault> first;
  // The decode pass stops at its first fault, but the Scanner below still walks the whole
  // document.
  for (std::size_t at = 0; at < document.size();) {
    const std::optional<DecodedChar> c = DecodeUtf8(document, at);
    if (!c) {
      first = XmlFault{"Invalid UTF-8 byte sequence", at};
      break;
    }
    if (!IsXmlChar(c->value)) {
      first = XmlFault{"Character " + CodePoint(c->value) + " is not allowed in XML", at};
      break;
    }
    at += c->length;
  }
  std::optional<XmlFault> markup = Scanner(document).Run();
  // The earlier offset wins; on a tie the character fault is kept.
  if (markup && (!first || markup->offset < first->offset)) return markup;
  return first;
}

}  // namespace vandelor::config
