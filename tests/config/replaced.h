// A fixture text with one passage changed, for tests that vary a hand-made config.xml.
#pragma once

#include <stdexcept>
#include <string>

namespace vandelor::config::testing {

// `text` with the first `from` replaced by `to`; a `from` that is not there is the test's own
// mistake, not a result.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no " + from);
  return text.replace(at, from.size(), to);
}

}  // namespace vandelor::config::testing
