// config.xml read whole and parsed as both programs' readers take it, for those that change it
// in place.
#pragma once

#include <optional>
#include <string>

#include <pugixml.hpp>

namespace vandelor::config {

struct FileText {
  std::string data;
  unsigned mode = 0;  // permission bits of the file read
};

// The whole file, or nullopt with the reason, naming the file, in `error`. Only a regular file
// of at most 1 MiB is read.
std::optional<FileText> ReadWholeFile(const std::string& path, std::string& error);

// Parses data into doc; throws ConfigError with the reader's reason, "Line: N" and the text
// of that line (secrets hidden), each on a line of its own. Well-formed XML 1.0 only, also
// where the parser would be lenient.
void ParseDocument(const std::string& data, pugi::xml_document& doc, unsigned options);

}  // namespace vandelor::config
