// The SCSI commands of one session: gathering each write's data through R2Ts and Data-Out,
// handing each command to the device once its data is in and the task set's order lets it
// start, and sending each answer when the device is done with it, many commands at once. It
// meets its connection only through CommandLink, as a codec meets its transport: it owns no
// socket and no sequence number, and runs on the connection's thread, except TaskDone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/console.h"
#include "iscsi/pdu/bhs.h"
#include "iscsi/scsi/lun.h"
#include "iscsi/scsi/lun_map.h"
#include "iscsi/session/command_window.h"
#include "iscsi/session/negotiation.h"
#include "iscsi/session/task_order.h"
#include "iscsi/session/write_memory.h"
#include "iscsi/session/write_task.h"

namespace vandelor::iscsi {

// What the command path needs of its connection.
class CommandLink {
 public:
  // Sends a PDU once the one being handled is read whole; false ends the connection.
  virtual bool SendPdu(Bhs& bhs, std::span<const std::uint8_t> data, bool more) = 0;
  // StatSN (taking the next one when `status`), ExpCmdSN and MaxCmdSN.
  virtual void Stamp(Bhs& bhs, bool status) = 0;
  // ExpCmdSN and MaxCmdSN alone, for a Data-In without status.
  virtual void StampWindow(Bhs& bhs) = 0;
  // The data segment of the PDU being handled, into `dest`; false ends the connection.
  virtual bool ReadData(std::uint8_t* dest) = 0;
  // Sends what the stream gathered; false ends the connection.
  virtual bool Flush() = 0;
  // Rejects the PDU being handled; false ends the connection.
  virtual bool Reject(std::uint8_t reason, const std::string& why) = 0;

 protected:
  ~CommandLink() = default;
};

// What the login settled for the commands that follow.
struct PathSession {
  const SessionParams* params = nullptr;
  std::shared_ptr<LunMap> luns;
  NexusId nexus = 0;
  std::string initiator;  // for the console
};

class CommandPath final {
 public:
  using Clock = std::chrono::steady_clock;
  // Immediate commands stand outside the window; they get a few slots of their own.
  static constexpr std::size_t kMaxImmediateTasks = 8;
  static constexpr std::size_t kMaxTasks = CommandWindow::kSize + kMaxImmediateTasks;

  CommandPath(CommandLink& link, const CommandWindow& window, Console& console,
              SessionMemory* memory);
  ~CommandPath();
  CommandPath(const CommandPath&) = delete;
  CommandPath& operator=(const CommandPath&) = delete;

  void Begin(PathSession session);

  // A SCSI Command PDU the window accepted, which began to arrive at `arrived`; false ends
  // the connection.
  bool OnCommand(const Bhs& bhs, std::span<const std::uint8_t> ahs, Clock::time_point arrived);
  bool OnDataOut(const Bhs& bhs);

  // Sends the answers of the commands the device finished on other threads, then starts those
  // their end let start. Cheap when there are none. False ends the connection.
  bool Pump();
  // Readable when Pump may have answers to send; worth polling only while busy(). Once a wait
  // saw it readable, Woken() clears it.
  int wake_fd() const { return wake_fd_; }
  void Woken();
  // Commands with the device on other threads' time.
  bool busy() const { return running_ > 0; }

  // Write memory and R2T flow control.
  bool waiting_for_memory() const { return writes_.waiting_for_memory(); }
  bool SendWaitingR2ts();
  void OpenWindow(CommandWindow& window);
  // After a quiet moment: buffers kept for the next commands go back to the system.
  bool HoldsIdleBuffers() const;
  void ReleaseIdleBuffers();

  // Task management. A task aborted sends no status: those still waiting leave at once, and
  // those the device has are waited for (other answers go out meanwhile), so nothing they do
  // lands after the answer that says they were aborted. Tasks the abort let start wait for
  // Resume, which comes after that answer. False ends the connection.
  bool HasTask(std::uint32_t itt);
  bool AbortTask(std::uint32_t itt);
  bool AbortLun(std::uint64_t lun);
  bool AbortAll();
  bool Resume();

  // From any thread: nobody waits for the answers any more.
  void Abandon() { abandoned_ = true; }
  // Waits for every task the device has; their answers go nowhere. Then gives the session's
  // write memory back.
  void Close();

 private:
  enum class State : std::uint8_t {
    kFree,
    kWaiting,  // for the task order
    kRunning,  // with the device
    kDone,     // back from the device, its answer not sent
  };
  // One command from its data gathered to its answer sent, reused from the pool. Its state
  // changes on the connection's thread only: TaskDone, on the device's, just passes it on.
  struct Task final : TaskCompletion {
    void TaskDone(ScsiTask&) override { path->Done(*this); }

    CommandPath* path = nullptr;
    ScsiTask scsi;
    std::vector<std::uint8_t> cdb;
    std::uint32_t itt = 0;
    std::uint64_t lun_field = 0;
    // The LUN the initiator addressed: the request may carry the unit's own number meanwhile.
    std::uint64_t lun = 0;
    std::uint32_t r2t_count = 0;  // R2Ts its data took
    bool has_write = false;       // its data lies in a WriteTask of writes_
    bool immediate = false;
    bool in_window = false;  // holds a slot of the command window
    bool aborted = false;    // its answer goes nowhere
    State state = State::kFree;
  };

  // Completion of one task, on whatever thread the device ends it.
  void Done(Task& task);

  bool StartWrite(const WriteStart& start, std::uint32_t immediate_length,
                  Clock::time_point arrived);
  bool FailWrite(WriteTask& task, const char* why);
  bool ContinueWrite(WriteTask& task);
  bool SendR2ts(WriteTask& task);
  // A command whose data is in: a task from the pool, admitted by the task order.
  bool Submit(const WriteStart& command, WriteTask* write, Clock::time_point arrived);
  Task* Acquire(bool immediate);
  // Frees its slot of the window, before the status that shows it.
  void LeaveWindow(Task& task);
  void Release(Task& task);
  Task* FindTask(std::uint32_t itt);
  bool Start(Task& task);
  // Takes the tasks finished on other threads into done_.
  void Collect();
  // Answers the tasks in done_; starts the ready ones when `start`.
  bool Drain(bool start);
  bool Answer(Task& task);
  bool SendStatus(const Task& task);
  bool SendStatus(const WriteStart& command, const ScsiResponse& response,
                  std::span<const std::uint8_t> data_in, std::uint32_t r2t_count);
  void LogCommand(const Task& task) const;
  // Takes one task out of the order without its status; true when it is still with the device.
  bool Abort(Task& task);
  // Waits until no aborted task is with the device, answering the others that end meanwhile.
  bool WaitForAborted();
  // Blocks until another thread finishes a task.
  void WaitForNews();
  std::uint32_t in_window() const { return window_tasks_; }

  CommandLink& link_;
  const CommandWindow& window_;
  Console& console_;
  PathSession session_;
  WriteTasks writes_;
  SessionMemory* memory_;
  std::vector<std::uint8_t> cdb_;
  TaskOrder order_;

  std::vector<std::unique_ptr<Task>> pool_;
  std::vector<Task*> free_;
  std::vector<Task*> done_;           // ended, answer not sent: this thread's own
  std::vector<Task*> done_batch_;     // done_ as it is being answered
  std::vector<std::uint32_t> ready_;  // released by the task order, to start
  std::vector<std::uint32_t> starting_;
  std::size_t running_ = 0;          // with the device, not yet back
  std::size_t immediate_tasks_ = 0;  // in the pool, outside the window
  std::uint32_t window_tasks_ = 0;   // in the pool, in the window
  std::atomic<bool> abandoned_{false};

  // Tasks ended on other threads, and the eventfd that tells.
  std::mutex remote_mutex_;
  std::vector<Task*> remote_done_;
  std::atomic<bool> remote_news_{false};
  int wake_fd_ = -1;
  std::thread::id owner_;  // the connection's thread: its completions need no lock
};

}  // namespace vandelor::iscsi
