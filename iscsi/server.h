// The listening portal: accepts connections and runs each on a thread of its own.
#pragma once

#include <functional>
#include <list>
#include <map>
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
  // Serves what `registry` holds, then and after every change.
  Server(TargetRegistry& registry, std::size_t write_memory, Console& console);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on every address of `served` not listened on yet; throws ListenError, leaving the
  // listeners as they were. Call before `served` comes into force.
  void Listen(const Served& served);
  // Closes the listeners `served` (now in force) no longer names.
  void CloseUnused(const Served& served);
  // Before Run: other limits than the defaults (tests shorten them).
  void SetTimeouts(const Timeouts& timeouts) { context_.timeouts = timeouts; }
  // Before Run: count for Prometheus in `metrics`, which outlives the server.
  void SetMetrics(Metrics* metrics) { context_.metrics = metrics; }
  // The write memory all sessions share (tests look at what is taken).
  const WriteMemory& write_memory() const { return write_memory_; }
  // Serves until stop_fd (a signalfd) gives SIGINT or SIGTERM, then stops accepting, lets
  // every connection finish the commands it has and returns. A SIGHUP sent by someone (not
  // the kernel's, for a terminal hung up) calls `hangup`, if any, which returns false to stop.
  void Run(int stop_fd, const std::function<bool()>& hangup = {});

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
  // logged in as an allowed initiator, of that address or of all; false when every slot is
  // held by sessions of allowed initiators.
  bool MakeRoom(const std::string& address);
  void Reap(bool all);
  // Takes one waiting connection of a listener and starts its thread.
  void Accept(int listen_fd, const ListenAddress& address);
  // Closes the listener and ends the connections: gracefully, then by force.
  void Stop();

  SessionTable sessions_;
  WriteMemory write_memory_;
  ChapThrottle chap_throttle_;
  TargetContext context_;
  std::map<ListenAddress, int> listeners_;
  std::list<Worker> workers_;
};

}  // namespace vandelor::iscsi
