// The listening portal: accepts connections and runs each on a thread of its own.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "iscsi/connection.h"

namespace vandelor::iscsi {

// The portal cannot be opened; the message says why and what to do.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  Server(const TargetSettings& settings, Lun& lun, Console& console);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the configured address; throws ListenError.
  void Listen();
  // Before Run: other limits than the defaults (tests shorten them).
  void SetTimeouts(const Timeouts& timeouts) { context_.timeouts = timeouts; }
  // Before Run: count for Prometheus in `metrics`, which outlives the server.
  void SetMetrics(Metrics* metrics) { context_.metrics = metrics; }
  // The write memory all sessions share (tests look at what is taken).
  const WriteMemory& write_memory() const { return write_memory_; }
  // Serves until stop_fd becomes readable (a signalfd), then stops accepting, lets every
  // connection finish the commands it has and returns.
  void Run(int stop_fd);

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    std::string address;  // the peer's, without the port
    std::mutex mutex;     // guards connection against its thread's end
    Connection* connection = nullptr;
    bool evicted = false;
  };
  // Makes room for a connection from `address`: evicts the oldest connection that has not
  // logged in as the allowed initiator, of that address or of all; false when every slot is
  // held by sessions of the allowed initiator.
  bool MakeRoom(const std::string& address);
  void Reap(bool all);
  // Takes one waiting connection and starts its thread.
  void Accept();
  // Closes the listener and ends the connections: gracefully, then by force.
  void Stop();

  SessionTable sessions_;
  WriteMemory write_memory_;
  ChapThrottle chap_throttle_;
  TargetContext context_;
  int listen_fd_ = -1;
  std::list<Worker> workers_;
};

}  // namespace vandelor::iscsi
