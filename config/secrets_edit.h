// Setting a host's CHAP secrets in config.xml without touching anything else in it.
#pragma once

#include <string>

namespace vandelor::config {

struct SecretsChange {
  std::string host;    // the host's name, as in its name attribute
  std::string target;  // the target's name; empty: the file's only target
  std::string target_pwd;
  std::string initiator_pwd;
};

struct SecretsEdited {
  std::string document;  // the whole file with the change made
  std::string target;    // the name of the target the host was found in
};

// `document` with target_pwd and initiator_pwd of the host set, both attributes added where
// missing; every other byte as it was. Throws ConfigError when the document does not parse, or
// names the targets or hosts there are when the one asked for is not found or not one.
SecretsEdited SetHostSecrets(const std::string& document, const SecretsChange& change);

}  // namespace vandelor::config
