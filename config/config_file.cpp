// Writing config.xml. The layout is fixed byte for byte (CR LF, two-space indentation, attribute
// order), so the file is composed here directly rather than left to a DOM serialiser whose
// whitespace and empty-tag habits are its own.
#include "config/config_file.h"

#include <array>
#include <exception>
#include <optional>

#include "config/config_document.h"
#include "config/xml_edit.h"
#include "config/xml_text.h"

namespace vandelor::config {
namespace {

constexpr std::string_view kEol = "\r\n";

std::string Strftime(const char* format, const std::tm& time) {
  std::array<char, 256> buffer{};
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), format, &time);
  return std::string(buffer.data(), n);
}

// The locale's short date, a space and its long time; at midnight to the second only the date.
std::string TimeText(const std::tm& now) {
  std::string text = Strftime("%x", now);
  if (now.tm_hour != 0 || now.tm_min != 0 || now.tm_sec != 0) text += " " + Strftime("%X", now);
  return text;
}

using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

void OpenTag(std::string& out, int depth, std::string_view name, Attributes attributes,
             bool empty) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += '<';
  out += name;
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    // Line breaks and tabs go out as character references: a parser normalises literal ones in
    // attribute values to spaces, and the value would not come back as it went out. Other
    // control characters never get here: XML 1.0 has no way to carry them (SaveConfig refuses
    // them).
    out += EscapeAttributeValue(value);
    out += '"';
  }
  out += empty ? "/>" : ">";
  out += kEol;
}

void CloseTag(std::string& out, int depth, std::string_view name) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += "</";
  out += name;
  out += '>';
  out += kEol;
}

// XML 1.0 cannot carry most control characters at all, not even as character references
// ("&#1;" is refused by every conforming reader), so a value holding one is refused with the
// name of its box rather than written into a file that nothing could read.
std::optional<std::string> CharacterCheck(const Fields& fields) {
  const std::pair<const char*, const std::string*> values[] = {
      {"Debug", &fields.debug},     {"Target IQN", &fields.target},
      {"IP", &fields.ip},           {"Initiator IQN", &fields.initiator},
      {"Disk Image", &fields.file}, {"Capacity", &fields.capacity}};
  for (const auto& [name, value] : values) {
    const std::optional<std::string> bad = FirstCharacterXmlCannotCarry(*value);
    if (!bad) continue;
    const std::string what =
        *bad == "invalid UTF-8" ? "text that is not UTF-8" : "the character " + *bad;
    return std::string(name) + " holds " + what +
           ", which an XML file cannot carry; remove it and press Start again";
  }
  return std::nullopt;
}

}  // namespace

Clock SystemClock() {
  return [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
  };
}

std::string FormatConfig(const Fields& fields, const std::tm& now) {
  const std::string time = TimeText(now);
  std::string out;
  out += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  out += kEol;
  OpenTag(out, 0, "root", {{"app", "vandelor"}, {"time", time}}, false);
  OpenTag(out, 1, "console", {{"ip", ""}, {"port", "3260"}, {"debug_level", fields.debug}}, true);
  OpenTag(out, 1, "target",
          {{"name", fields.target}, {"ip", fields.ip}, {"port", "3260"}, {"portal", "1"}}, false);
  OpenTag(out, 2, "host", {{"name", fields.initiator}, {"target_pwd", ""}, {"initiator_pwd", ""}},
          false);
  OpenTag(out, 3, "lun",
          {{"id", "0"}, {"type", "0"}, {"path", fields.file}, {"capacity", fields.capacity}}, true);
  CloseTag(out, 2, "host");
  CloseTag(out, 1, "target");
  CloseTag(out, 0, "root");
  return out;
}

namespace {

// The first child element named `name`, or a ConfigError saying where it is missing.
pugi::xml_node Owned(const pugi::xml_node& parent, const char* name, const std::string& where) {
  const pugi::xml_node node = parent.child(name);
  if (!node) throw ConfigError("it has no <" + std::string(name) + "> element " + where);
  return node;
}

}  // namespace

std::string UpdateConfig(const std::string& document, const Fields& fields, const std::tm& now) {
  pugi::xml_document doc;
  try {
    // As the target reads it, so that the values compared are the ones it would see.
    ParseDocument(document, doc, pugi::parse_default);
  } catch (const ConfigError& e) {
    throw ConfigError(std::string("it is not well-formed XML.\n") + e.what());
  }
  const pugi::xml_node root = Owned(doc, "root", "as its document element");
  const pugi::xml_node console = Owned(root, "console", "in <root>");
  const pugi::xml_node target = Owned(root, "target", "in <root>");
  const pugi::xml_node host = Owned(target, "host", "in its first <target>");
  const pugi::xml_node lun = Owned(host, "lun", "in the first <host> of its first <target>");

  XmlTextEdits edits(document);
  edits.SetAttribute(root, "time", TimeText(now));
  edits.SetAttribute(console, "debug_level", fields.debug);
  edits.SetAttribute(target, "ip", fields.ip);
  edits.SetAttribute(host, "name", fields.initiator);
  edits.SetAttribute(lun, "path", fields.file);
  edits.SetAttribute(lun, "capacity", fields.capacity);
  return edits.Result();
}

namespace {

// Iterative: a hand-made file may nest deeper than a recursion's stack would take.
class SecretFinder final : public pugi::xml_tree_walker {
 public:
  bool found = false;
  bool for_each(pugi::xml_node& node) override {
    for (const char* name : {"target_pwd", "initiator_pwd"}) {
      if (*node.attribute(name).value() != '\0') found = true;
    }
    return !found;
  }
};

}  // namespace

bool HoldsSecret(const std::string& document) {
  pugi::xml_document doc;
  ParseDocument(document, doc, pugi::parse_default);
  SecretFinder finder;
  doc.traverse(finder);
  return finder.found;
}

SaveResult SaveConfig(const std::string& path, const Fields& fields, const Clock& clock,
                      platform::Files& files) {
  // Before anything is read or written: a refused Start changes nothing on disk.
  if (fields.capacity.empty() || fields.capacity == "0") return {false, "capacity=0"};
  if (fields.size.empty() || fields.size == "0") return {false, "size=0"};
  if (fields.file.empty()) return {false, "file is empty"};
  if (auto refused = CharacterCheck(fields)) return {false, *refused};
  try {
    const std::tm now = clock();
    if (!files.FileExists(path)) {
      files.WriteFile(path, FormatConfig(fields, now), platform::FileAccess::Usual);
      return {true, ""};
    }
    // The file as it is now, not as it was at start-up: it may have been edited since, by hand
    // or by the target's set-secrets command, and what the window does not show is kept.
    std::string error;
    const std::optional<FileText> text = ReadWholeFile(path, error);
    if (!text) return {false, error};
    std::string updated;
    bool secret = false;
    try {
      updated = UpdateConfig(text->data, fields, now);
      secret = HoldsSecret(updated);
    } catch (const ConfigError& e) {
      return {false, "Nothing was started and \"" + path + "\" was left as it is: " + e.what() +
                         "\nCorrect the file, or move it away to have Start write a new one."};
    }
    files.WriteFile(path, updated,
                    secret ? platform::FileAccess::OwnerOnly : platform::FileAccess::Usual);
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "Unknown error while writing \"" + path + "\""};
  }
}

}  // namespace vandelor::config
