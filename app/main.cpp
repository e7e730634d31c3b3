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
  std::string help = "Usage: vandelor_gui [--help | --version] [Qt options]\n\n";
  help += "The vandelor control panel. Start writes " + dir + "config.xml\n";
  help += "and starts the iSCSI target " + dir + "vandelor\n";
  help += "out of sight in the panel's own tmux server (tmux -L vandelor attach shows it);\n";
  help += "Stop ends it.\n\n";
  help += "  --help     show this text and exit\n";
  help += "  --version  show the version and exit\n\n";
  help += "Qt's options (also with two dashes), passed on to Qt:\n";
  help += "  -platform NAME[:OPTIONS]  offscreen, xcb or wayland, say\n";
  help += "  -display DISPLAY          the X display (with xcb)\n";
  help += "  -style STYLE, -style=STYLE, -stylesheet FILE, -stylesheet=FILE\n";
  help += "  -platformpluginpath PATH, -platformtheme NAME, -plugin NAME\n";
  help += "  -qwindowgeometry GEOMETRY, -qwindowicon ICON, -qwindowtitle TITLE\n";
  help += "  -geometry GEOMETRY, -title TITLE, -icon ICON, -name NAME, -visual ID\n";
  help += "                            (these five with xcb)\n";
  help += "  -session ID, -qmljsdebugger=OPTIONS\n";
  help += "  -reverse, -widgetcount, -nograb, -dograb, -testability\n";
  return {"vandelor_gui", help, {}, vandelor::cli::QtOptions()};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandelor::app;
  namespace cli = vandelor::cli;
  // Before the toolkit starts: an answer or a usage error needs no display, and a command line
  // that cannot be used ends the program before any window or box opens.
  const cli::Answer answer = cli::ReadCommandLine({argv + 1, argv + argc}, PanelProgram());
  if (!answer.run) return cli::Tell(answer);
  InstallTerminateHandler();
  // What is left is the toolkit's own options, which it takes out of argv here; one it does
  // not take on this platform (-display without X11, say) is of no consequence.
  Panel panel(argc, argv);
  if (panel.form() == nullptr) return EXIT_FAILURE;
  panel.form()->show();
  return panel.application().exec();
}
