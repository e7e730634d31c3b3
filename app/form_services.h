// Everything the main window takes from outside itself, gathered so that tests can hand it
// fakes and later features can add theirs.
#pragma once

#include <functional>
#include <string>

#include "app/error_reporter.h"
#include "app/message_box.h"
#include "config/config_file.h"
#include "platform/files.h"

namespace vandelor::app {

struct FormServices {
  MessageBoxes* message_boxes = nullptr;
  platform::Files* files = nullptr;
  config::Clock clock;                         // the time written into config.xml
  std::function<std::string()> local_address;  // proposed listen address
  std::function<std::string()> computer_name;  // makes the proposed initiator name
  std::string application_directory;           // ends with "/"; holds config.xml
  ErrorReporter* reporter = nullptr;           // where start-up errors go
};

// The real machine: its files, clock, host identity and the executable's directory. The
// message boxes and the reporter are the caller's, since they live as long as the program.
FormServices RealFormServices(MessageBoxes& message_boxes, ErrorReporter& reporter);

}  // namespace vandelor::app
