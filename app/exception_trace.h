// Where an exception was thrown. Every throw in the program records its stack, so that a
// report written long after the stack has unwound can still show the place of the fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vandelor::app {

// The return addresses on the throwing thread's stack when `thrown_object` was thrown,
// innermost first. With a null or unknown object, the stack of this thread's latest throw.
// Only the latest few throws of each thread are remembered.
std::vector<void*> ThrowSiteStack(const void* thrown_object);

struct StackFrame {
  void* address = nullptr;
  std::string module;         // file of the executable or library holding the code
  std::uintptr_t offset = 0;  // address relative to where that module was loaded
  std::string function;       // demangled; empty when unknown
  std::string location;       // "file:line" where debug information has it; else empty
};

// Names the frames: module and relative address always, function and source line as far as
// symbols and debug information (read with addr2line when it is installed) allow.
std::vector<StackFrame> Symbolize(const std::vector<void*>& stack);

// A C++ type name in source form.
std::string Demangle(const char* mangled);

}  // namespace vandelor::app
