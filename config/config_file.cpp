// Writing config.xml. The layout is fixed byte for byte (CR LF, two-space indentation, attribute
// order), so the file is composed here directly rather than left to a DOM serialiser whose
// whitespace and empty-tag habits are its own.
#include "config/config_file.h"

#include <array>
#include <exception>
#include <optional>

#include "config/xml_text.h"

namespace vandelor::config {
namespace {

constexpr std::string_view kEol = "\r\n";

// Attribute values are written as the fields hold them. Besides the characters XML reserves,
// line breaks and tabs are written as character references: a parser normalises literal ones
// in attribute values to spaces, and the value would not come back as it went out. Other
// control characters never get here: XML 1.0 has no way to carry them (SaveConfig refuses
// them).
std::string EscapeAttribute(std::string_view value) {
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
      case '"':
        out += "&quot;";
        break;
      default:
        if (c == '\t' || c == '\n' || c == '\r') {
          out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        } else {
          out += c;
        }
    }
  }
  return out;
}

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
    out += EscapeAttribute(value);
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
      {"Debug", &fields.debug},
      {"Target IQN", &fields.target},
      {"IP", &fields.ip},
      {"Initiator IQN", &fields.initiator},
      {"Disk Image", &fields.file},
      {"Capacity", &fields.capacity},
      {"target_pwd", &fields.target_pwd},
      {"initiator_pwd", &fields.initiator_pwd}};
  for (const auto& [name, value] : values) {
    const std::optional<std::string> bad = FirstCharacterXmlCannotCarry(*value);
    if (!bad) continue;
    const std::string what =
        *bad == "invalid UTF-8" ? "text that is not UTF-8" : "the character " + *bad;
    // The secrets come from config.xml itself; their values are never shown.
    if (value == &fields.target_pwd || value == &fields.initiator_pwd) {
      return "the " + std::string(name) + " secret in config.xml holds " + what +
             ", which an XML file cannot carry; correct it in config.xml";
    }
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
  OpenTag(out, 2, "host",
          {{"name", fields.initiator},
           {"target_pwd", fields.target_pwd},
           {"initiator_pwd", fields.initiator_pwd}},
          false);
  OpenTag(out, 3, "lun",
          {{"id", "0"}, {"type", "0"}, {"path", fields.file}, {"capacity", fields.capacity}}, true);
  CloseTag(out, 2, "host");
  CloseTag(out, 1, "target");
  CloseTag(out, 0, "root");
  return out;
}

SaveResult SaveConfig(const std::string& path, const Fields& fields, const Clock& clock,
                      platform::Files& files) {
  try {
    // Deleted before the checks so that a refused start never leaves the previous run's
    // settings behind for the target to pick up.
    files.DeleteFile(path);

    if (fields.capacity.empty() || fields.capacity == "0") return {false, "capacity=0"};
    if (fields.size.empty() || fields.size == "0") return {false, "size=0"};
    if (fields.file.empty()) return {false, "file is empty"};
    if (auto refused = CharacterCheck(fields)) return {false, *refused};

    const std::string text = FormatConfig(fields, clock());
    const bool secret = !fields.target_pwd.empty() || !fields.initiator_pwd.empty();
    try {
      files.WriteFile(path, text,
                      secret ? platform::FileAccess::OwnerOnly : platform::FileAccess::Usual);
    } catch (const std::exception& e) {
      // The caller decides whether to start the target by whether the file exists; a
      // half-written one must not pass for a written one.
      try {
        files.DeleteFile(path);
      } catch (...) {
      }
      return {false, e.what()};
    }
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "Unknown error while writing \"" + path + "\""};
  }
}

}  // namespace vandelor::config
