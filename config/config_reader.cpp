// Reading config.xml: the panel's positional reader, which takes back the window's fields at
// start-up, and the target program's reader, which finds every attribute by name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <pugixml.hpp>

#include "config/config_file.h"
#include "config/decimal_text.h"

namespace vandelor::config {
namespace {

constexpr std::size_t kSnippetChars = 40;

// The whole file, or nullopt with the reason in `error`.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error) {
  const auto fail = [&](const char* what) {
    error = std::string(what) + " \"" + path + "\". " + std::strerror(errno);
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot open file");
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return fail("Cannot read file");
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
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

  // Counted in characters, not bytes, so that a UTF-8 sequence is never cut in two.
  std::string snippet;
  std::size_t chars = 0;
  for (std::size_t i = line_start; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') break;
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (!continuation && chars++ == kSnippetChars) break;
    snippet += c;
  }

  std::string text = std::string(reason) + "\nLine: " + std::to_string(line);
  if (!snippet.empty()) text += "\n" + snippet;
  return text;
}

// Parses data into doc; throws ConfigError with the reader's reason, the line and the text.
void ParseDocument(const std::string& data, pugi::xml_document& doc, unsigned options) {
  const pugi::xml_parse_result result = doc.load_buffer(data.data(), data.size(), options);
  if (!result) throw ConfigError(ParseErrorText(data, result.description(), result.offset));
  // The parser takes a second top-level element without complaint; XML allows only one.
  bool seen = false;
  for (const pugi::xml_node node : doc.children()) {
    if (node.type() != pugi::node_element) continue;
    if (seen) {
      throw ConfigError(
          ParseErrorText(data, "Only one top level element is allowed", node.offset_debug()));
    }
    seen = true;
  }
}

// A file that cannot be read is told like a parse error, at line 0.
void LoadDocument(const std::string& path, pugi::xml_document& doc, unsigned options) {
  std::string error;
  const std::optional<std::string> data = ReadWholeFile(path, error);
  if (!data) throw ConfigError(error + "\nLine: 0");
  ParseDocument(*data, doc, options);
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
  const std::optional<std::string> data = ReadWholeFile(path, error);
  if (!data) throw ConfigError(error);
  pugi::xml_document doc;
  try {
    ParseDocument(*data, doc, pugi::parse_default);
  } catch (const ConfigError& e) {
    reader.Fail(e.what());
  }

  TargetFile f;
  const pugi::xml_node root = reader.Element(doc, "root", "root");
  f.app = reader.Attribute(root, "app", "root");
  f.time = reader.Attribute(root, "time", "root");

  const pugi::xml_node console = reader.Element(root, "console", "root/console");
  f.console_ip = reader.Attribute(console, "ip", "root/console");
  f.console_port = reader.Attribute(console, "port", "root/console");
  f.console_debug_level = reader.Attribute(console, "debug_level", "root/console");

  const pugi::xml_node target = reader.Element(root, "target", "root/target");
  f.target_name = reader.Attribute(target, "name", "root/target");
  f.target_ip = reader.Attribute(target, "ip", "root/target");
  f.target_port = reader.Attribute(target, "port", "root/target");
  f.target_portal = reader.Attribute(target, "portal", "root/target");

  const pugi::xml_node host = reader.Element(target, "host", "root/target/host");
  f.host_name = reader.Attribute(host, "name", "root/target/host");
  f.host_target_pwd = reader.Attribute(host, "target_pwd", "root/target/host");
  f.host_initiator_pwd = reader.Attribute(host, "initiator_pwd", "root/target/host");

  const pugi::xml_node lun = reader.Element(host, "lun", "root/target/host/lun");
  f.lun_id = reader.Attribute(lun, "id", "root/target/host/lun");
  f.lun_type = reader.Attribute(lun, "type", "root/target/host/lun");
  f.lun_path = reader.Attribute(lun, "path", "root/target/host/lun");
  f.lun_capacity = reader.Attribute(lun, "capacity", "root/target/host/lun");
  return f;
}

}  // namespace vandelor::config
