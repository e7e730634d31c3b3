// The target's server running on a thread of its own while a test talks to it over 127.0.0.1,
// and stopped through its pipe, as the program stops it on a signal.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "iscsi/server.h"
#include "tests/bounded_wait.h"

namespace vandelor::iscsi {

class ServerThread {
 public:
  ServerThread() = default;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() { Stop(); }

  // Runs `server`, which listens already and outlives the thread.
  void Start(Server& server) {
    ASSERT_EQ(pipe(stop_), 0);
    thread_ = std::async(std::launch::async, [&server, fd = stop_[0]] { server.Run(fd); });
  }
  // Ends the run and waits for it; the server may go afterwards.
  void Stop() {
    if (thread_.valid()) {
      const char c = 1;
      EXPECT_EQ(write(stop_[1], &c, 1), 1);
      vandelor::testing::GetWithin(thread_, std::chrono::seconds(20), "the server's stop");
    }
    for (int& fd : stop_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

 private:
  int stop_[2] = {-1, -1};
  std::future<void> thread_;
};

}  // namespace vandelor::iscsi
