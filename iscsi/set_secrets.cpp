/*
 * Runs the set-secrets command. It parses the command line and reads the whole config file. A
 * first SetHostSecrets call looks the host up, then the two secrets come from standard input
 * unless --clear is given. A second SetHostSecrets call applies them, and the edited document is
 * written back owner-only. At a terminal each secret is typed twice with echo off, and the
 * terminal settings are put back even when a signal ends the program; from a pipe the secrets are
 * exactly two lines. Each failure becomes a one-line message on standard error and exit status 1.
 */
#include "iscsi/set_secrets.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "cli/command_line.h"
#include "config/config_document.h"
#include "config/config_file.h"
#include "config/secrets_edit.h"
#include "config/xml_text.h"
#include "iscsi/settings.h"
#include "platform/files.h"

namespace vandelor::iscsi {
namespace {

constexpr char kName[] = "vandelor set-secrets";
// Longer than any CHAP secret an initiator takes; a bound on what is read from a pipe.
constexpr std::size_t kLongestLine = 4096;

// A reason the command stops with; never holds a secret.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string HelpText(const std::string& default_config) {
  std::string help = "Usage: vandelor set-secrets --host NAME [--target NAME] [--config FILE]\n";
  help += "       vandelor set-secrets --host NAME [--target NAME] [--config FILE] --clear\n\n";
  help += "Sets the CHAP secrets of one host in config.xml: target_pwd, the secret the\n";
  help += "initiator proves it knows, and initiator_pwd (may be empty), the one the target\n";
  help += "proves it knows when the initiator asks for mutual CHAP. They are read from\n";
  help += "standard input, never from the command line: typed twice without echo at a\n";
  help += "terminal, or as one line each from a pipe. --clear empties both (CHAP off).\n";
  help += "The file is written with mode 0600 and is otherwise left byte for byte as it was.\n\n";
  help += "  --host NAME    the host's name attribute (the initiator's IQN)\n";
  help += "  --target NAME  the target the host is in; needed when the file has several\n";
  help += "  --config FILE  the file to change (default " + default_config + ")\n";
  help += "  --clear        empty both secrets instead of reading new ones\n";
  help += "  --help         show this text and exit\n";
  return help;
}

// The terminal's settings, put back when the program ends by a signal while echo is off.
struct termios saved_terminal;
// Set just before echo goes off and cleared once the saved settings are back, so the handler
// restores only settings that tcgetattr really filled in; volatile sig_atomic_t is the type a
// signal handler may read.
volatile sig_atomic_t terminal_changed = 0;

void RestoreTerminalAndDie(int signal_number) {
  // The handler then puts the default action back and raises the signal again, so the process
  // still ends by that signal, with the terminal restored.
  if (terminal_changed != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// One line of standard input without its line end; nullopt at the end of the input.
std::optional<std::string> ReadLine() {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    // One byte per read, so nothing past the line end is taken from standard input: the next
    // prompt or the next ReadLine starts exactly at the following line.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Refusal("cannot read standard input");
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    // Checked before the byte is added: a line of exactly kLongestLine bytes is kept, and one more
    // byte refuses.
    if (line.size() == kLongestLine) throw Refusal("a line of standard input is too long");
    line += c;
  }
  // `any` tells an empty line, which gives an empty string, from end of input with no byte at all,
  // which gives nullopt; a last line without '\n' is still returned.
  if (!any) return std::nullopt;
  // A line ending in CRLF gives the same secret as one ending in LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks at the terminal with echo off, so the secret is not shown as it is typed.
// Echo goes off before the prompt shows, so that nothing typed after it is ever shown.
std::string AskQuietly(const std::string& prompt) {
  // The settings are saved before the handlers go in, so a signal that arrives later restores real
  // settings.
  if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) throw Refusal("cannot use the terminal");
  struct termios quiet = saved_terminal;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  // ECHONL still echoes the Enter key, so the next prompt or message starts on a fresh line
  // although the secret stays hidden.
  quiet.c_lflag |= ECHONL;
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, RestoreTerminalAndDie);
  // Raised before tcsetattr: a signal between the two only restores settings that have not changed
  // yet. TCSAFLUSH also drops input typed before the prompt.
  terminal_changed = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  // The prompt goes to standard error, keeping standard output for the result message.
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  std::optional<std::string> line;
  try {
    line = ReadLine();
  } catch (...) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_changed = 0;
    throw;
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  terminal_changed = 0;
  // End of input at the terminal refuses rather than giving an empty secret.
  if (!line) throw Refusal("standard input ended before a secret was given");
  return *line;
}

std::string AskTwice(const std::string& prompt, bool may_be_empty) {
  const std::string first = AskQuietly(prompt);
  // Only an empty answer where empty is allowed skips the second entry; an empty target_pwd is
  // asked again and then refused by ReadSecrets.
  if (first.empty() && may_be_empty) return first;
  if (AskQuietly("Again: ") != first) throw Refusal("the two entries differ");
  return first;
}

struct Secrets {
  std::string target_pwd;
  std::string initiator_pwd;
};

Secrets ReadSecrets(const std::string& host) {
  Secrets s;
  if (::isatty(STDIN_FILENO) == 1) {
    s.target_pwd = AskTwice(
        "target_pwd for " + host + " (at least " + std::to_string(kMinChapSecret) + " bytes): ",
        false);
    s.initiator_pwd = AskTwice("initiator_pwd for mutual CHAP (Enter for none): ", true);
  } else {
    // From a pipe a missing line counts as empty: a single line sets target_pwd alone (one-way
    // CHAP), and empty input is refused just below.
    s.target_pwd = ReadLine().value_or("");
    s.initiator_pwd = ReadLine().value_or("");
    if (ReadLine()) {
      throw Refusal(
          "standard input holds more than two lines; give target_pwd on the first and "
          "initiator_pwd (or nothing) on the second");
    }
  }
  if (s.target_pwd.empty()) {
    throw Refusal("no target_pwd was given on standard input; --clear turns CHAP off");
  }
  for (const auto& [name, value] :
       {std::pair{"target_pwd", &s.target_pwd}, std::pair{"initiator_pwd", &s.initiator_pwd}}) {
    if (const auto bad = config::FirstCharacterXmlCannotCarry(*value)) {
      // The check's result is either the marker "invalid UTF-8" or the offending character, and
      // the message is worded for each case.
      const std::string what =
          *bad == "invalid UTF-8" ? "text that is not UTF-8" : "the character " + *bad;
      throw Refusal(std::string(name) + " holds " + what + ", which an XML file cannot carry");
    }
  }
  // The target's own rules, so that it starts with what is written here.
  try {
    CheckChapSecrets(s.target_pwd, s.initiator_pwd);
  } catch (const SettingsError& e) {
    throw Refusal(e.what());
  }
  return s;
}

// The reason is printed as one line ending in "nothing was changed", and the exit status is 1.
int Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s; nothing was changed\n", kName, why.c_str());
  return 1;
}

}  // namespace

int SetSecretsCommand(const std::vector<std::string>& args, const std::string& default_config) {
  const cli::Program program{
      kName, HelpText(default_config), {"--host", "--target", "--config"}, {}, {"--clear"}};
  const cli::Answer answer = cli::ReadCommandLine(args, program);
  // When the command line is not to run, such as --help or a usage error, cli::Tell reports it and
  // gives the exit status.
  if (!answer.run) return cli::Tell(answer);
  // An option that was not given reads as an empty string.
  const auto value = [&answer](const char* name) {
    const auto it = answer.values.find(name);
    return it == answer.values.end() ? std::string() : it->second;
  };
  config::SecretsChange change;
  change.host = value("--host");
  change.target = value("--target");
  if (change.host.empty()) return cli::Tell(cli::UsageError(program, "--host NAME is needed"));
  const std::string path = answer.values.count("--config") ? value("--config") : default_config;
  const bool clear = answer.values.count("--clear") > 0;

  try {
    std::string error;
    const std::optional<config::FileText> text = config::ReadWholeFile(path, error);
    if (!text) throw Refusal(error);
    // The host is looked for before any secret is asked for.
    config::SetHostSecrets(text->data, change);
    if (!clear) {
      const Secrets secrets = ReadSecrets(change.host);
      change.target_pwd = secrets.target_pwd;
      change.initiator_pwd = secrets.initiator_pwd;
    }
    // Applied to the text as it was read, not to the result of the first call.
    const config::SecretsEdited edited = config::SetHostSecrets(text->data, change);
    platform::RealFiles().WriteFile(path, edited.document, platform::FileAccess::OwnerOnly);
    const std::string what = clear                          ? "cleared (CHAP off)"
                             : change.initiator_pwd.empty() ? "set (one-way CHAP)"
                                                            : "set (mutual CHAP)";
    std::printf("%s: the secrets of host \"%s\" in target \"%s\" are %s in %s (mode 0600).\n",
                kName, change.host.c_str(), edited.target.c_str(), what.c_str(), path.c_str());
    std::printf(
        "A running target takes them when it reads the file again: kill -HUP it (systemctl "
        "reload vandelor for the service) or restart it.\n");
    return 0;
  } catch (const config::ConfigError& e) {
    // Config errors are prefixed with the file's path; every other exception is reported with its
    // own text.
    return Fail(path + ": " + e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace vandelor::iscsi
