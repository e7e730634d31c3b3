// Where the panel lives: config.xml and the target program sit beside its executable.
#pragma once

#include <string>

namespace vandelor::platform {

// Full path of the running executable, symbolic links resolved. Throws std::runtime_error
// when the system does not tell it.
std::string ExecutablePath();

// The directory of ExecutablePath(), ending with "/".
std::string ApplicationDirectory();

}  // namespace vandelor::platform
