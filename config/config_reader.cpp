// Reading config.xml: the panel's positional reader, which takes back the window's fields at
// start-up, and the target program's reader, which finds every attribute by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <pugixml.hpp>

#include "config/config_document.h"
#include "config/config_file.h"
#include "config/decimal_text.h"
#include "config/xml_text.h"

namespace vandelor::config {
namespace {

constexpr std::size_t kSnippetChars = 40;

// Anything larger is not a config.xml of ours; read whole, it could only cost memory.
constexpr std::size_t kLargestFile = std::size_t{1} << 20;

std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

// Only a regular file is read: a named pipe would block the reader for good and a device such
// as /dev/zero never ends. The checks are made on the opened file itself, so what is read is
// what was checked.
std::optional<FileText> ReadWholeFile(const std::string& path, std::string& error) {
  const auto fail = [&](const char* what, const std::string& why) {
    error = std::string(what) + " \"" + path + "\". " + why;
    return std::nullopt;
  };
  // Non-blocking, so that opening a named pipe without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail("Cannot open file", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("Cannot read file", std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("Cannot read file", std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail("Cannot read file", "It is " + KindOf(st.st_mode) + ", not a regular file");
  }
  const std::string too_large = "It is larger than 1 MiB, too large for a configuration file";
  if (static_cast<std::uint64_t>(st.st_size) > kLargestFile) {
    return fail("Cannot read file", too_large);
  }
  FileText text;
  text.mode = static_cast<unsigned>(st.st_mode & 07777);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Cannot read file", std::strerror(errno));
    if (n == 0) break;
    text.data.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.data.size() > kLargestFile) return fail("Cannot read file", too_large);
  }
  return text;
}

namespace {

// The line with the value of every secret attribute on it replaced by "***": the text of an
// error goes into a message box and the target's console.
std::string HideSecrets(std::string_view line) {
  std::string out(line);
  for (const std::string_view name : {"target_pwd", "initiator_pwd"}) {
    for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) {
      std::size_t q = at + name.size();
      while (q < out.size() && (out[q] == ' ' || out[q] == '\t')) ++q;
      if (q >= out.size() || out[q] != '=') continue;
      ++q;
      while (q < out.size() && (out[q] == ' ' || out[q] == '\t')) ++q;
      if (q >= out.size() || (out[q] != '"' && out[q] != '\'')) continue;
      const std::size_t value = q + 1;
      std::size_t end = out.find(out[q], value);
      if (end == std::string::npos) end = out.size();
      if (end > value) out.replace(value, end - value, "***");
    }
  }
  return out;
}

// "<reason>", "Line: N" and up to 40 characters of the line the error is on, each on a line of
// its own (the last left out when that line is empty).
std::string ParseErrorText(std::string_view data, std::string_view reason, std::ptrdiff_t offset) {
  std::size_t at = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  if (at > data.size()) at = data.size();
  long line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (data[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  if (line_start == 0 && data.substr(0, 3) == "\xEF\xBB\xBF") line_start = 3;

  std::size_t line_end = data.find_first_of("\r\n", line_start);
  if (line_end == std::string_view::npos) line_end = data.size();
  const std::string shown = HideSecrets(data.substr(line_start, line_end - line_start));

  // Counted in characters, not bytes, so that a UTF-8 sequence is never cut in two. Bytes that
  // are not UTF-8 and control characters show as '?': the text goes into a message box and a
  // console line.
  std::string snippet;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < shown.size() && chars < kSnippetChars; ++chars) {
    const std::optional<DecodedChar> decoded = DecodeUtf8(shown, i);
    if (!decoded || decoded->value < 0x20 || decoded->value == 0x7F) {
      snippet += '?';
      i += decoded ? decoded->length : 1;
      continue;
    }
    snippet.append(shown.substr(i, decoded->length));
    i += decoded->length;
  }

  std::string text = std::string(reason) + "\nLine: " + std::to_string(line);
  if (!snippet.empty()) text += "\n" + snippet;
  return text;
}

}  // namespace

// The parser is lenient where XML is not, so what it lets through is looked for as well, and
// of several faults the first in the file is told.
void ParseDocument(const std::string& data, pugi::xml_document& doc, unsigned options) {
  const pugi::xml_parse_result result =
      doc.load_buffer(data.data(), data.size(), options, pugi::encoding_utf8);
  const std::optional<XmlFault> fault = FindXmlFault(data);
  const auto fail = [&data](const std::string& reason, std::ptrdiff_t offset) {
    throw ConfigError(ParseErrorText(data, reason, offset));
  };
  if (!result) {
    if (fault && !fault->malformed && static_cast<std::ptrdiff_t>(fault->offset) < result.offset) {
      fail(fault->reason, static_cast<std::ptrdiff_t>(fault->offset));
    }
    fail(result.description(), result.offset);
  }
  // The parser takes a second top-level element without complaint; XML allows only one.
  std::ptrdiff_t second_element = -1;
  bool seen = false;
  for (const pugi::xml_node node : doc.children()) {
    if (node.type() != pugi::node_element) continue;
    if (seen) {
      second_element = node.offset_debug();
      break;
    }
    seen = true;
  }
  if (fault &&
      (second_element < 0 || static_cast<std::ptrdiff_t>(fault->offset) < second_element)) {
    fail(fault->reason, static_cast<std::ptrdiff_t>(fault->offset));
  }
  if (second_element >= 0) fail("Only one top level element is allowed", second_element);
}

namespace {

// A file that cannot be read is told like a parse error, at line 0.
void LoadDocument(const std::string& path, pugi::xml_document& doc, unsigned options) {
  std::string error;
  const std::optional<FileText> text = ReadWholeFile(path, error);
  if (!text) throw ConfigError(error + "\nLine: 0");
  ParseDocument(text->data, doc, options);
}

// Child nodes by position, as the reader counts them.
pugi::xml_node ChildAt(const pugi::xml_node& parent, int index) {
  int i = 0;
  for (const pugi::xml_node child : parent.children()) {
    if (i++ == index) return child;
  }
  throw ConfigError("List index out of bounds (" + std::to_string(index) + ")");
}

bool IsElementNamed(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

std::string AttributeText(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) throw ConfigError("Could not convert variant of type (Null) into type (String)");
  return attribute.value();
}

}  // namespace

void LoadConfig(const std::string& path, LoadedFields& out) {
  // Whitespace-only text is dropped so the writer's indentation does not count as child nodes;
  // comments and processing instructions are kept because they do.
  pugi::xml_document doc;
  LoadDocument(path, doc, pugi::parse_default | pugi::parse_comments | pugi::parse_pi);
  const pugi::xml_node root = doc.document_element();

  const pugi::xml_node console = ChildAt(root, 0);
  if (IsElementNamed(console, "console")) out.debug = AttributeText(console, "debug_level");

  const pugi::xml_node target = ChildAt(root, 1);
  if (!IsElementNamed(target, "target")) return;
  out.ip = AttributeText(target, "ip");

  const pugi::xml_node host = ChildAt(target, 0);
  if (!IsElementNamed(host, "host")) return;
  out.initiator = AttributeText(host, "name");

  const pugi::xml_node lun = ChildAt(host, 0);
  if (!IsElementNamed(lun, "lun")) return;
  out.file = AttributeText(lun, "path");
  out.capacity = AttributeText(lun, "capacity");
  // Read in 64 bits: images of a terabyte and more have more sectors than 32 bits hold. A
  // capacity that is not a number leaves the size as it was.
  try {
    out.size = IntToStr(StrToInt64(*out.capacity) / 2048);
  } catch (const ConversionError&) {
  }
}

namespace {

// An element's name in a message: "host" for the first of its kind, "host[2]" for the second.
std::string Numbered(const char* name, int number) {
  return number == 1 ? name : std::string(name) + "[" + std::to_string(number) + "]";
}

class TargetFileReader {
 public:
  explicit TargetFileReader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void Fail(const std::string& why) const {
    throw ConfigError("Cannot read \"" + path_ + "\": " + why);
  }

  pugi::xml_node Element(const pugi::xml_node& parent, const char* name,
                         const std::string& where) const {
    const pugi::xml_node node = parent.child(name);
    if (!node) Fail("element " + where + " is missing");
    return node;
  }

  std::string Attribute(const pugi::xml_node& node, const char* name,
                        const std::string& where) const {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute)
      Fail("attribute \"" + std::string(name) + "\" of element " + where + " is missing");
    return attribute.value();
  }

 private:
  std::string path_;
};

}  // namespace

TargetFile ReadTargetFile(const std::string& path) {
  const TargetFileReader reader(path);
  std::string error;
  const std::optional<FileText> text = ReadWholeFile(path, error);
  if (!text) throw ConfigError(error);
  pugi::xml_document doc;
  try {
    ParseDocument(text->data, doc, pugi::parse_default);
  } catch (const ConfigError& e) {
    // One line, "reason, line N: text": the target prints it as the line that says why it does
    // not start.
    std::string why = e.what();
    const std::size_t line = why.find("\nLine: ");
    if (line != std::string::npos) {
      why.replace(line, 7, ", line ");
      const std::size_t snippet = why.find('\n', line);
      if (snippet != std::string::npos) why.replace(snippet, 1, ": ");
    }
    reader.Fail(why);
  }

  TargetFile f;
  f.file_mode = text->mode;
  const pugi::xml_node root = reader.Element(doc, "root", "root");
  f.app = reader.Attribute(root, "app", "root");
  f.time = reader.Attribute(root, "time", "root");

  const pugi::xml_node console = reader.Element(root, "console", "root/console");
  f.console_ip = reader.Attribute(console, "ip", "root/console");
  f.console_port = reader.Attribute(console, "port", "root/console");
  f.console_debug_level = reader.Attribute(console, "debug_level", "root/console");

  reader.Element(root, "target", "root/target");
  int target_number = 0;
  for (const pugi::xml_node target : root.children("target")) {
    const std::string t_where = "root/" + Numbered("target", ++target_number);
    TargetEntry& t = f.targets.emplace_back();
    t.name = reader.Attribute(target, "name", t_where);
    t.ip = reader.Attribute(target, "ip", t_where);
    t.port = reader.Attribute(target, "port", t_where);
    t.portal = reader.Attribute(target, "portal", t_where);
    reader.Element(target, "host", t_where + "/host");
    int host_number = 0;
    for (const pugi::xml_node host : target.children("host")) {
      const std::string h_where = t_where + "/" + Numbered("host", ++host_number);
      HostEntry& h = t.hosts.emplace_back();
      h.name = reader.Attribute(host, "name", h_where);
      h.target_pwd = reader.Attribute(host, "target_pwd", h_where);
      h.initiator_pwd = reader.Attribute(host, "initiator_pwd", h_where);
      reader.Element(host, "lun", h_where + "/lun");
      int lun_number = 0;
      for (const pugi::xml_node lun : host.children("lun")) {
        const std::string l_where = h_where + "/" + Numbered("lun", ++lun_number);
        LunEntry& l = h.luns.emplace_back();
        l.id = reader.Attribute(lun, "id", l_where);
        l.type = reader.Attribute(lun, "type", l_where);
        l.path = reader.Attribute(lun, "path", l_where);
        // A Ceph image may go without: its own size is served then.
        if (l.path.starts_with("rbd:") && !lun.attribute("capacity")) {
          l.capacity = "0";
        } else {
          l.capacity = reader.Attribute(lun, "capacity", l_where);
        }
      }
    }
  }
  return f;
}

}  // namespace vandelor::config
