#include <cstdlib>
#include <string>
#include <vector>

#include "app/exception_reporter.h"
#include "app/panel.h"
#include "cli/command_line.h"
#include "platform/app_dir.h"

namespace {

vandelor::cli::Program PanelProgram() {
  std::string dir;
  try {
    dir = vandelor::platform::ApplicationDirectory();
  } catch (const std::exception&) {
    dir = "the panel's own directory/";
  }
  std::string help =
      "Usage: vandelor_gui [--help | --version] [Qt options, such as -platform NAME]\n\n";
  help += "The vandelor control panel. Start writes " + dir + "config.xml\n";
  help += "and starts the iSCSI target " + dir + "vandelor\n";
  help += "out of sight in the panel's own tmux server (tmux -L vandelor attach shows it);\n";
  help += "Stop ends it.\n\n";
  help += "  --help     show this text and exit\n";
  help += "  --version  show the version and exit\n";
  return {"vandelor_gui", help};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandelor::app;
  namespace cli = vandelor::cli;
  // Answered before the toolkit starts, so that they need no display.
  if (cli::AsksHelpOrVersion({argv + 1, argv + argc})) {
    return cli::Tell(cli::ReadCommandLine({argv + 1, argv + argc}, PanelProgram()));
  }
  InstallTerminateHandler();
  Panel panel(argc, argv);
  // The toolkit has taken its own options (-platform, -style, ...) out of argv; what is left
  // is not understood.
  if (argc > 1) return cli::Tell(cli::ReadCommandLine({argv + 1, argv + argc}, PanelProgram()));
  if (panel.form() == nullptr) return EXIT_FAILURE;
  panel.form()->show();
  return panel.application().exec();
}
