// Where the target program's console lives. Linux has no hidden console windows with titles,
// so the panel keeps a private tmux server: each start is a detached tmux window named after
// the program's full path, and that window's screen and history are the console's text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vandelor::platform {

struct ConsoleWindow {
  std::string id;           // the host's name for the window, valid while the window exists
  std::string title;        // the full path the program was started under
  std::uint32_t owner = 0;  // the process running in the window; 0 once that program has ended
};

struct ConsoleStart {
  int error = 0;        // errno of a failed check of the program file; -1 for other failures
  std::string message;  // what to tell the user when the start failed
  // The started program's process, taken as it starts; nothing when it had ended by then.
  std::optional<ProcessIdentity> process;
  bool ok() const { return error == 0 && message.empty(); }
};

// The console host itself misbehaved (not the program it runs).
class ConsoleHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;
  // Runs `program` (a full path, no arguments, never through a shell) in a new hidden console
  // window with `directory` as its working directory. Windows of the same program whose
  // program has ended are closed first.
  virtual ConsoleStart Start(const std::string& program, const std::string& directory) = 0;
  // Every console window, in the host's order.
  virtual std::vector<ConsoleWindow> Windows() = 0;
  // The window's whole text, history included; nothing when the window no longer exists.
  virtual std::optional<std::string> Capture(const std::string& id) = 0;
  // Closes the window (ending its program with a hang-up if it still runs); gone is fine.
  virtual void Close(const std::string& id) = 0;
};

class TmuxConsoleHost final : public ConsoleHost {
 public:
  // `socket_name` names the private server (tmux -L); the panel uses "vandelor", each test
  // a name of its own.
  explicit TmuxConsoleHost(std::string socket_name);
  ~TmuxConsoleHost() override;
  TmuxConsoleHost(const TmuxConsoleHost&) = delete;
  TmuxConsoleHost& operator=(const TmuxConsoleHost&) = delete;

  ConsoleStart Start(const std::string& program, const std::string& directory) override;
  std::vector<ConsoleWindow> Windows() override;
  std::optional<std::string> Capture(const std::string& id) override;
  void Close(const std::string& id) override;

  // Ends the server and every program in it, and removes its socket.
  void KillServer();

  const std::string& socket_name() const { return socket_name_; }

 private:
  ProgramOutput Tmux(const std::vector<std::string>& command);
  std::unique_ptr<RunningProgram> StartReader(const std::string& id);
  void WaitForLeavingClients();
  void CloseWindow(const std::string& id);

  std::string socket_name_;
  // One tmux client in control mode, kept between captures: starting a client per capture
  // costs more than the capture itself. Started on first use and again after it has ended.
  std::mutex reader_mutex_;
  std::unique_ptr<RunningProgram> reader_;
  // tmux 3.3a's server dies when it tells a control client that is still starting of a
  // session made or closed, or of another client that left: it writes to the client's state
  // before there is any. Held while the kept client starts, up to its first reply, and while
  // this host makes or closes a session, so that the two never meet.
  std::mutex quiet_mutex_;
};

// One argument as tmux's own command parser must see it to keep it unchanged.
std::string TmuxArgument(const std::string& text);
// A text for a tmux option that expands formats (#{...}, #(...)), kept literal.
std::string TmuxLiteral(const std::string& text);

}  // namespace vandelor::platform
