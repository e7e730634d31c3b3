#include "app/form_services.h"

#include "platform/app_dir.h"
#include "platform/host_identity.h"

namespace vandelor::app {

FormServices RealFormServices(MessageBoxes& message_boxes, ErrorReporter& reporter) {
  FormServices services;
  services.message_boxes = &message_boxes;
  services.files = &platform::RealFiles();
  services.clock = config::SystemClock();
  services.local_address = platform::GetLocalAddress;
  services.computer_name = platform::GetLocalComputerName;
  services.application_directory = platform::ApplicationDirectory();
  services.reporter = &reporter;
  // The program's own tmux server; it outlives the window, and so do the targets in it.
  static platform::TmuxConsoleHost console_host("vandelor");
  services.console_host = &console_host;
  return services;
}

}  // namespace vandelor::app
