// Reading config.xml into what the target serves: at start, and again on SIGHUP while it runs.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "config/config_file.h"
#include "iscsi/console.h"
#include "iscsi/server.h"
#include "iscsi/settings.h"
#include "iscsi/state_folder.h"
#include "iscsi/targets.h"

namespace vandelor::iscsi {

struct ProgramPaths {
  std::string config_path;  // config.xml
  std::string app_dir;      // relative image paths are taken from here
  std::size_t write_memory = kDefaultWriteMemory;
  std::string state_dir;
};

// The settings in config.xml; throws SettingsError (the caller names the file) or
// config::ConfigError (naming it itself). A CHAP secret in a file others can read is told on
// the console, not refused.
TargetSettings ReadSettings(const ProgramPaths& paths);

// Opens each image as its logical unit, its old state files taken over into the state folder
// first (their lines go to the console). Errors name the image's path and capacity.
OpenUnit DiskOpener(std::shared_ptr<const StateFolder> state, Console& console);

// The images of `served` that could only be opened for reading.
std::set<std::string> WriteProtectedImages(const Served& served);

// Whether the target runs on a terminal (asked at start: a hung-up one no longer says so), and
// whether that terminal has hung up since: a SIGHUP then means the end, not a reload.
bool OnTerminal();
bool TerminalHungUp(bool was_on_terminal);

// Reads config.xml again and puts what changed in force; one console line says what changed,
// or why the file is refused and the running configuration stays.
void Reload(const ProgramPaths& paths, Server& server, TargetRegistry& registry,
            const OpenUnit& open, Console& console);

}  // namespace vandelor::iscsi
