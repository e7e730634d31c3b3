#include "app/exception_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace vandelor::app {
namespace {

constexpr int kMaxFrames = 64;
constexpr unsigned kRememberedThrows = 8;

struct ThrowRecord {
  const void* object = nullptr;
  int count = 0;
  std::array<void*, kMaxFrames> frames{};
};

// Per thread, a small ring of the latest throws: an exception is usually reported while it
// is still one of the last few thrown on its thread.
thread_local std::array<ThrowRecord, kRememberedThrows> throw_records;
thread_local unsigned throw_count = 0;

// backtrace() loads the unwinder on first use, which allocates; done at start-up, a throw of
// std::bad_alloc later does not depend on memory being left for that.
[[maybe_unused]] const int unwinder_loaded = [] {
  std::array<void*, 1> frame{};
  return backtrace(frame.data(), 1);
}();

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow NextCxaThrow() {
  static const auto next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) {
    std::fputs("cannot find the C++ runtime's __cxa_throw\n", stderr);
    std::abort();
  }
  return next;
}

struct ModuleLookup {
  std::uintptr_t address = 0;
  std::string name;
  std::uintptr_t bias = 0;
  bool found = false;
};

int FindModule(dl_phdr_info* info, std::size_t, void* data) {
  auto* lookup = static_cast<ModuleLookup*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (lookup->address >= start && lookup->address < start + segment.p_memsz) {
      lookup->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
      lookup->bias = info->dlpi_addr;
      lookup->found = true;
      return 1;
    }
  }
  return 0;
}

std::string SelfExecutable() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : "/proc/self/exe";
}

// Asks addr2line for function and line of each offset in one module; leaves the frames
// untouched when it is missing or fails.
void AddDebugInformation(const std::string& module, std::vector<StackFrame*>& frames) {
  QStringList arguments{QStringLiteral("-C"), QStringLiteral("-f"), QStringLiteral("-e"),
                        QString::fromStdString(module)};
  for (const StackFrame* frame : frames) {
    // A return address points after the call; one byte back lies within the call itself.
    const std::uintptr_t call = frame->offset > 0 ? frame->offset - 1 : 0;
    arguments << QStringLiteral("0x") + QString::number(static_cast<qulonglong>(call), 16);
  }
  QProcess addr2line;
  addr2line.setProcessChannelMode(QProcess::SeparateChannels);
  addr2line.start(QStringLiteral("addr2line"), arguments, QIODevice::ReadOnly);
  if (!addr2line.waitForStarted(5000)) return;
  if (!addr2line.waitForFinished(20000) || addr2line.exitStatus() != QProcess::NormalExit ||
      addr2line.exitCode() != 0) {
    addr2line.kill();
    addr2line.waitForFinished(1000);
    return;
  }
  const QStringList lines = QString::fromLocal8Bit(addr2line.readAllStandardOutput())
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (std::size_t i = 0; i < frames.size() && 2 * i + 1 < std::size_t(lines.size()); ++i) {
    const QString function = lines[qsizetype(2 * i)].trimmed();
    const QString location = lines[qsizetype(2 * i + 1)].trimmed();
    if (function != QLatin1String("??")) frames[i]->function = function.toStdString();
    if (!location.startsWith(QLatin1String("??"))) {
      frames[i]->location = location.section(QLatin1Char(' '), 0, 0).toStdString();
    }
  }
}

}  // namespace

std::vector<void*> ThrowSiteStack(const void* thrown_object) {
  const unsigned remembered = std::min(throw_count, kRememberedThrows);
  for (unsigned back = 1; back <= remembered; ++back) {
    const ThrowRecord& record = throw_records[(throw_count - back) % kRememberedThrows];
    if (thrown_object == nullptr || record.object == thrown_object) {
      return {record.frames.begin(), record.frames.begin() + record.count};
    }
  }
  return {};
}

std::string Demangle(const char* mangled) {
  if (mangled == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::vector<StackFrame> Symbolize(const std::vector<void*>& stack) {
  std::vector<StackFrame> frames(stack.size());
  std::map<std::string, std::vector<StackFrame*>> by_module;
  const std::string self = SelfExecutable();
  for (std::size_t i = 0; i < stack.size(); ++i) {
    StackFrame& frame = frames[i];
    frame.address = stack[i];
    ModuleLookup lookup;
    lookup.address = reinterpret_cast<std::uintptr_t>(stack[i]);
    dl_iterate_phdr(FindModule, &lookup);
    if (!lookup.found) continue;
    frame.module = lookup.name.empty() ? self : lookup.name;
    frame.offset = lookup.address - lookup.bias;
    Dl_info info{};
    if (dladdr(stack[i], &info) != 0 && info.dli_sname != nullptr) {
      frame.function = Demangle(info.dli_sname);
    }
    by_module[frame.module].push_back(&frame);
  }
  for (auto& [module, module_frames] : by_module) AddDebugInformation(module, module_frames);
  return frames;
}

}  // namespace vandelor::app

// Every C++ throw passes through here first, so the stack can be recorded while the place of
// the throw is still on it; the runtime's own __cxa_throw then does the throwing.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using vandelor::app::throw_count;
  using vandelor::app::throw_records;
  vandelor::app::ThrowRecord& record =
      throw_records[throw_count % vandelor::app::kRememberedThrows];
  record.object = object;
  // Keep the frames from the thrower outwards; whatever lies before it belongs to this hook.
  std::array<void*, vandelor::app::kMaxFrames + 4> frames{};
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  void* const thrower = __builtin_return_address(0);
  int first = 0;
  while (first < count && frames[first] != thrower) ++first;
  if (first == count) first = 0;
  record.count = std::min(count - first, vandelor::app::kMaxFrames);
  std::copy(frames.begin() + first, frames.begin() + first + record.count, record.frames.begin());
  ++throw_count;
  vandelor::app::NextCxaThrow()(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
