#include "iscsi/scsi/lun.h"

#include <condition_variable>
#include <mutex>

namespace vandelor::iscsi {

ScsiResponse Lun::ExecuteAndWait(const ScsiRequest& request, std::vector<std::uint8_t>& data_in) {
  // Notified under its lock: the waiter, on this stack, goes as soon as the wait ends.
  struct Waiter final : TaskCompletion {
    void TaskDone(ScsiTask&) override {
      const std::lock_guard lock(mutex);
      done = true;
      ended.notify_one();
    }
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  } waiter;
  ScsiTask task;
  task.request = request;
  task.data_in.swap(data_in);
  task.PushCompletion(&waiter);
  Execute(task);
  {
    std::unique_lock lock(waiter.mutex);
    waiter.ended.wait(lock, [&] { return waiter.done; });
  }
  data_in.swap(task.data_in);
  return task.response;
}

}  // namespace vandelor::iscsi
