#include "platform/console_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

namespace vandelor::platform {

std::string TmuxArgument(const std::string& text) {
  // tmux splits its argument list into commands at every argument that ends in ';'; an
  // escaped "\;" at the end stands for the plain character.
  if (!text.empty() && text.back() == ';') return text.substr(0, text.size() - 1) + "\\;";
  return text;
}

std::string TmuxLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '#') out += '#';
  }
  return out;
}

namespace {

// The program itself is exec'd by nice with no arguments: tmux runs a single-word command
// through "sh -c", while two or more words are exec'd directly. nice with adjustment 0 only
// execs its operand, whatever characters the path holds, and needs no shell.
constexpr const char* kExecVia[] = {"/usr/bin/nice", "-n", "0", "--"};

bool NoServer(const std::string& message) {
  return message.find("no server running") != std::string::npos ||
         message.find("error connecting to") != std::string::npos;
}
bool NoServer(const ProgramOutput& r) {
  return NoServer(r.err);
}

bool NoSuchWindow(const std::string& message) {
  // "no sessions": a server whose last window has just closed, on its way out.
  return NoServer(message) || message.find("can't find") != std::string::npos ||
         message.find("no sessions") != std::string::npos;
}
bool NoSuchWindow(const ProgramOutput& r) {
  return NoSuchWindow(r.err);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "@<id>\t<pid>\t<dead>\t" opens every record; a title may itself hold tabs and line breaks,
// so a line that does not open a record continues the previous title.
bool ParseRecordStart(std::string_view line, ConsoleWindow& w) {
  if (line.empty() || line[0] != '@') return false;
  std::string_view fields[3];
  std::size_t pos = 0;
  for (auto& f : fields) {
    const std::size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) return false;
    f = line.substr(pos, tab - pos);
    pos = tab + 1;
  }
  if (!AllDigits(fields[0].substr(1)) || !AllDigits(fields[1]) || fields[1].size() > 10 ||
      (fields[2] != "0" && fields[2] != "1"))
    return false;
  w.id = std::string(fields[0]);
  const unsigned long pid = std::stoul(std::string(fields[1]));
  w.owner = fields[2] == "1" || pid > 0xFFFFFFFFul ? 0 : static_cast<std::uint32_t>(pid);
  w.title = std::string(line.substr(pos));
  return true;
}

// Ids the host hands out ("@12"): they go on a control-mode command line, which tmux parses
// as it would a configuration file, so nothing else is ever written there.
bool PlainWindowId(const std::string& id) {
  return id.size() >= 2 && id[0] == '@' && AllDigits(std::string_view(id).substr(1));
}

constexpr auto kReplyTime = std::chrono::seconds(10);

// A word nothing the window can show will guess: its line closes the reply being read.
std::string Marker() {
  static std::random_device random;
  std::string marker = "vandelor-reply-";
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    marker += part;
  }
  return marker;
}

struct Reply {
  bool failed = false;  // the block ended in %error: `text` is tmux's message
  std::string text;
};

// A control-mode client writes each command's output between "%begin TIME NUMBER FLAGS" and
// "%end ..." (or "%error ...") lines carrying the same three numbers, and notifications between
// blocks. The pane's own text may hold any such line, so the capture is closed by a second
// command that prints `marker`: the capture's block is the one ending last before the marker's
// block, and it starts at the first "%begin" with its numbers.
std::optional<Reply> FindReply(const std::string& out, const std::string& marker,
                               std::size_t& searched) {
  const std::string tail = "\n" + marker + "\n%end ";
  const std::size_t at = out.find(tail, searched);
  if (at == std::string::npos) {
    searched = out.size() > tail.size() ? out.size() - tail.size() : 0;
    return std::nullopt;
  }
  if (out.find('\n', at + tail.size()) == std::string::npos) return std::nullopt;

  const std::size_t marker_begin = at == 0 ? 0 : out.rfind('\n', at - 1) + 1;
  const std::string_view before = std::string_view(out).substr(0, marker_begin);
  std::size_t line_end = before.size();
  while (line_end > 0) {
    // The line ends with the '\n' at line_end - 1.
    const std::size_t prev =
        line_end >= 2 ? before.rfind('\n', line_end - 2) : std::string_view::npos;
    const std::size_t start = prev == std::string_view::npos ? 0 : prev + 1;
    const std::string_view line = before.substr(start, line_end - 1 - start);
    for (const std::string_view kind : {std::string_view("%end "), std::string_view("%error ")}) {
      if (line.substr(0, kind.size()) != kind) continue;
      const std::string begin = "%begin " + std::string(line.substr(kind.size())) + "\n";
      std::size_t b = 0;
      while ((b = out.find(begin, b)) != std::string::npos && b != 0 && out[b - 1] != '\n') ++b;
      if (b == std::string::npos || b >= start) return Reply{true, "unexpected reply"};
      return Reply{kind == "%error ", out.substr(b + begin.size(), start - b - begin.size())};
    }
    line_end = start;
  }
  return Reply{true, "unexpected reply"};
}

// What a client that ended has said: tmux's messages, not its notifications.
std::string LastWords(const std::string& out, const std::string& err) {
  std::string words;
  std::string_view rest(out);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line[0] != '%') words.append(line).append("\n");
  }
  return Trimmed(words + err);
}

ConsoleHostError ClientFailure(const std::system_error& e) {
  if (e.code().value() == ENOENT)
    return ConsoleHostError(
        "tmux is not installed. The target program runs in a hidden tmux console; install "
        "the tmux package.");
  return ConsoleHostError(std::string("tmux failed: ") + e.what());
}

}  // namespace

TmuxConsoleHost::TmuxConsoleHost(std::string socket_name) : socket_name_(std::move(socket_name)) {}

TmuxConsoleHost::~TmuxConsoleHost() = default;

ProgramOutput TmuxConsoleHost::Tmux(const std::vector<std::string>& command) {
  // -f /dev/null: the user's ~/.tmux.conf has no say; -u: titles and text come back as UTF-8
  // whatever the locale; TMUX unset: a panel started inside tmux still talks to its own server.
  std::vector<std::string> argv = {"tmux", "-u", "-L", socket_name_, "-f", "/dev/null"};
  argv.insert(argv.end(), command.begin(), command.end());
  try {
    return RunProgram(argv, RunOptions{{"TMUX", "TMUX_PANE"}, std::chrono::milliseconds(10000)});
  } catch (const std::system_error& e) {
    throw ClientFailure(e);
  }
}

std::unique_ptr<RunningProgram> TmuxConsoleHost::StartReader(const std::string& id) {
  // -C: commands in, replies out, no terminal. -N: a gone server stays gone. Attaching to the
  // window's own session creates nothing; ignore-size keeps the window's size as it is,
  // no-output spares the client every byte the program prints, -E leaves the session's
  // environment alone.
  const std::vector<std::string> argv = {"tmux",
                                         "-u",
                                         "-N",
                                         "-L",
                                         socket_name_,
                                         "-f",
                                         "/dev/null",
                                         "-C",
                                         "attach-session",
                                         "-E",
                                         "-f",
                                         "no-output,ignore-size",
                                         "-t",
                                         id};
  try {
    return std::make_unique<RunningProgram>(argv, std::vector<std::string>{"TMUX", "TMUX_PANE"});
  } catch (const std::system_error& e) {
    throw ClientFailure(e);
  }
}

ConsoleStart TmuxConsoleHost::Start(const std::string& program, const std::string& directory) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return {errno, std::strerror(errno), {}};
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
    return {EACCES, std::strerror(EACCES), {}};

  // Without the trailing separator, so the program's PWD reads as its getcwd() does.
  std::string cwd = directory;
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();

  try {
    const std::lock_guard<std::mutex> quiet(quiet_mutex_);
    for (const ConsoleWindow& w : Windows())
      if (w.owner == 0 && w.title == program) CloseWindow(w.id);

    std::vector<std::string> command;
    const auto then = [&command](std::initializer_list<std::string> words) {
      if (!command.empty()) command.emplace_back(";");
      command.insert(command.end(), words);
    };
    // Server-wide, before the pane exists: history is sized when a pane is made, and a program
    // that ends at once must still leave its window and last words behind, without a line of
    // tmux's own below them.
    then({"set-option", "-g", "history-limit", "3000"});
    then({"set-option", "-g", "remain-on-exit", "on"});
    then({"set-option", "-g", "remain-on-exit-format", ""});
    // The window is found by its name: the program may not change it.
    then({"set-option", "-g", "automatic-rename", "off"});
    then({"set-option", "-g", "allow-rename", "off"});
    // Window names and start folders are expanded as formats, where #(...) would run a shell.
    // -P -F: the pane's process comes back; nice execs the program, so it is the program's.
    then({"new-session", "-d", "-P", "-F", "#{pane_pid}", "-n", TmuxArgument(TmuxLiteral(program)),
          "-c", TmuxArgument(TmuxLiteral(cwd)), "--"});
    for (const char* word : kExecVia) command.emplace_back(word);
    command.push_back(TmuxArgument(program));
    const std::uint64_t asked = TicksSinceBoot();
    const ProgramOutput r = Tmux(command);
    if (r.exit_code != 0)
      return {-1, "Cannot start " + program + " in tmux: " + Trimmed(r.err + r.out), {}};
    ConsoleStart started;
    // Taken now, so that Stop can end the program later without asking the server, which may
    // not answer then. A process that began before the start was asked for is not the one
    // started here: the program ended at once and its number went to another.
    const std::string pid = Trimmed(r.out);
    if (AllDigits(pid) && pid.size() <= 10) {
      const auto identity = IdentifyProcess(static_cast<std::uint32_t>(std::stoul(pid)));
      if (identity && identity->start_ticks >= asked) started.process = identity;
    }
    return started;
  } catch (const ConsoleHostError& e) {
    return {-1, e.what(), {}};
  }
}

std::vector<ConsoleWindow> TmuxConsoleHost::Windows() {
  const ProgramOutput r =
      Tmux({"list-windows", "-a", "-F", "#{window_id}\t#{pane_pid}\t#{pane_dead}\t#{window_name}"});
  if (r.exit_code != 0) {
    // A server whose last window has just closed is on its way out and has no session left
    // to list from.
    if (NoServer(r) || r.err.find("no current target") != std::string::npos) return {};
    throw ConsoleHostError("tmux cannot list its windows: " + Trimmed(r.err));
  }
  std::vector<ConsoleWindow> windows;
  std::string_view rest(r.out);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ConsoleWindow w;
    if (ParseRecordStart(line, w))
      windows.push_back(std::move(w));
    else if (!windows.empty())
      windows.back().title.append("\n").append(line);
  }
  return windows;
}

std::optional<std::string> TmuxConsoleHost::Capture(const std::string& id) {
  if (PlainWindowId(id)) {
    const std::lock_guard<std::mutex> lock(reader_mutex_);
    // A kept client may have ended since the last capture (its session closed, the server
    // went); one started here that ends at once says why.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const bool fresh = !reader_;
      std::unique_lock<std::mutex> quiet;
      if (fresh) {
        quiet = std::unique_lock<std::mutex>(quiet_mutex_);
        WaitForLeavingClients();
        reader_ = StartReader(id);
      }
      std::string out;
      std::string err;
      if (!fresh && !reader_->Drain(out, err)) {
        reader_.reset();
        continue;
      }
      // Notifications since the last capture go; a line still being written stays whole.
      out.erase(0, out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
      const std::string marker = Marker();
      // -J joins the lines the window wrapped, -S - starts at the top of the history.
      reader_->Send("capture-pane -p -J -S - -t " + id + "\ndisplay-message -p " + marker + "\n");
      const auto deadline = std::chrono::steady_clock::now() + kReplyTime;
      bool timed_out = false;
      std::size_t searched = 0;
      std::optional<Reply> reply;
      while (!(reply = FindReply(out, marker, searched)) &&
             reader_->Read(out, err, deadline, timed_out)) {
      }
      if (reply) {
        if (!reply->failed) return std::move(reply->text);
        if (NoSuchWindow(reply->text)) return std::nullopt;
        reader_.reset();  // what it says next is no longer certain
        throw ConsoleHostError("tmux cannot read window " + id + ": " + Trimmed(reply->text));
      }
      reader_.reset();  // ends and reaps it
      if (timed_out) throw ConsoleHostError("tmux failed: tmux did not answer in time");
      const std::string why = LastWords(out, err);
      if (!fresh || why.empty()) continue;
      if (NoSuchWindow(why)) return std::nullopt;
      throw ConsoleHostError("tmux cannot read window " + id + ": " + why);
    }
    throw ConsoleHostError("tmux cannot read window " + id + ": its tmux client keeps ending");
  }
  // Any other id gets a client of its own, where it stays a single argument.
  const ProgramOutput r = Tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", TmuxArgument(id)});
  if (r.exit_code != 0) {
    if (NoSuchWindow(r)) return std::nullopt;
    throw ConsoleHostError("tmux cannot read window " + id + ": " + Trimmed(r.err));
  }
  return r.out;
}

void TmuxConsoleHost::WaitForLeavingClients() {
  // Ours has been ended and reaped, but the server may not have taken in that it left; until
  // it has, the notice of its leaving is still to come. Any control client still listed is on
  // its way out, unless it is someone else's: that one is not waited for beyond the limit.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < limit) {
    const ProgramOutput r = Tmux({"list-clients", "-F", "#{client_control_mode}"});
    if (r.exit_code != 0 || r.out.find('1') == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TmuxConsoleHost::Close(const std::string& id) {
  const std::lock_guard<std::mutex> quiet(quiet_mutex_);
  CloseWindow(id);
}

void TmuxConsoleHost::CloseWindow(const std::string& id) {
  {
    // Closing the window may end the kept client's session and with it the client: end and
    // reap it now rather than leave it behind until the next capture. A capture under way on
    // another thread holds it for as long as the server takes to answer (a flood can make that
    // seconds): not worth waiting for, since that capture, or the next, finds the client ended
    // and reaps it itself.
    const std::unique_lock<std::mutex> lock(reader_mutex_, std::try_to_lock);
    if (lock.owns_lock()) reader_.reset();
  }
  const ProgramOutput r = Tmux({"kill-window", "-t", TmuxArgument(id)});
  if (r.exit_code != 0 && !NoSuchWindow(r))
    throw ConsoleHostError("tmux cannot close window " + id + ": " + Trimmed(r.err));
}

void TmuxConsoleHost::KillServer() {
  {
    // As in Close: a capture under way reaps the client once the server's end ends it.
    const std::unique_lock<std::mutex> lock(reader_mutex_, std::try_to_lock);
    if (lock.owns_lock()) reader_.reset();
  }
  Tmux({"kill-server"});
  // tmux leaves its socket file behind; a server that is gone for good needs none.
  const char* tmpdir = std::getenv("TMUX_TMPDIR");
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  ::unlink((dir + "/tmux-" + std::to_string(::getuid()) + "/" + socket_name_).c_str());
}

}  // namespace vandelor::platform
