// What a program run as a systemd service (Type=notify) tells the service manager, and how its
// output reaches the journal. Outside a service every call does nothing, so the program calls
// them unconditionally.
#pragma once

#include <string_view>

namespace vandelor::platform::service {

// Started: systemd counts the service as up from here (and `systemctl start` returns).
// `status` is the one line `systemctl status` shows.
void Ready(std::string_view status);
// Taking a new configuration in: systemd waits for the Ready that follows.
void Reloading();
// Shutting down: systemd waits for the exit.
void Stopping();
// The line `systemctl status` shows, as things change.
void Status(std::string_view status);

// Whether standard output is the journal's stream (systemd names it in $JOURNAL_STREAM): then
// a line may begin with its priority, "<3>" for an error, and needs no time stamp of its own.
bool StdoutIsJournal();

}  // namespace vandelor::platform::service
