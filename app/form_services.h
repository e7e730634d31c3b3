// Everything the main window takes from outside itself, gathered so that tests can hand it
// fakes and later features can add theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/error_reporter.h"
#include "app/message_box.h"
#include "config/config_file.h"
#include "image/image_chooser.h"
#include "platform/console_host.h"
#include "platform/file_size.h"
#include "platform/files.h"
#include "platform/process.h"
#include "target/background_capture.h"

namespace vandelor::app {

struct FormServices {
  MessageBoxes* message_boxes = nullptr;
  platform::Files* files = nullptr;
  config::Clock clock;                         // the time written into config.xml
  std::function<std::string()> local_address;  // proposed listen address
  std::function<std::string()> computer_name;  // makes the proposed initiator name
  std::string application_directory;           // ends with "/"; holds config.xml
  ErrorReporter* reporter = nullptr;           // where start-up errors go

  // Running the target: the console host it runs in (none: the program's own tmux server),
  // how its process is ended, how big the chosen image is, and the image chooser (empty: the
  // toolkit's file dialog).
  platform::ConsoleHost* console_host = nullptr;
  std::function<bool(const platform::ProcessIdentity&)> end_process = platform::EndProcess;
  platform::FileSizes* file_sizes = &platform::RealFileSizes();
  std::function<std::optional<image::DialogAnswer>(const image::DialogRequest&)> choose_image;
  // How long a pass of the mirror waits for the console's text before leaving it for the next.
  std::chrono::milliseconds capture_patience = target::BackgroundCapture::kPatience;
};

// The real machine: its files, clock, host identity and the executable's directory. The
// message boxes and the reporter are the caller's, since they live as long as the program.
FormServices RealFormServices(MessageBoxes& message_boxes, ErrorReporter& reporter);

}  // namespace vandelor::app
