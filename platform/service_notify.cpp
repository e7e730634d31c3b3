#include "platform/service_notify.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vandelor::platform::service {
namespace {

void Notify(const std::string& state) {
  // No manager listening, or a message it did not take: a service is told nothing in return,
  // and the program goes on either way.
  (void)sd_notify(0, state.c_str());
}

std::string StatusLine(std::string_view status) {
  // One line: the protocol separates assignments by line feeds.
  std::string line(status);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return "STATUS=" + line;
}

}  // namespace

void Ready(std::string_view status) {
  Notify("READY=1\n" + StatusLine(status));
}

void Reloading() {
  Notify("RELOADING=1\n" + StatusLine("reloading the configuration"));
}

void Stopping() {
  Notify("STOPPING=1\n" + StatusLine("stopping"));
}

void Status(std::string_view status) {
  Notify(StatusLine(status));
}

bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  // The variable is inherited: only the stream systemd connected, not a pipe or file a child
  // of the service set up for its own output, takes priorities.
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace vandelor::platform::service
