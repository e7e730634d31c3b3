#include "iscsi/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "iscsi/pdu/codec.h"

namespace vandelor::iscsi {
namespace {
constexpr std::size_t kMaxConnections = 256;
// Connections that have not (yet) logged in as an allowed initiator, whether logging in,
// in discovery or refused, share a smaller pool, so the rest of the slots stay for the allowed
// initiators' sessions; and one address holds at most a quarter of the slots that way. A new
// connection past either bound ends the oldest such connection rather than being turned away:
// an attacker holding slots cannot keep a login out, since the newest connection is the last
// to go. The per-address bound is per address, not per peer port, so a single host (all the
// tests, on 127.0.0.1) still gets 64 logins in progress at once.
constexpr std::size_t kMaxUnproven = 192;
constexpr std::size_t kMaxUnprovenPerAddress = 64;
// How long connections get to finish what they were doing when the target stops.
constexpr std::chrono::milliseconds kStopGrace{5000};
}  // namespace

Server::Server(TargetRegistry& registry, std::size_t write_memory, Console& console)
    : write_memory_(write_memory), context_{registry,       console,    sessions_,
                                            TargetLimits{}, Timeouts{}, &write_memory_,
                                            &chap_throttle_} {}

Server::~Server() {
  for (const auto& [address, fd] : listeners_) close(fd);
  Reap(true);
}

namespace {

// A socket listening on `s`; throws ListenError.
int OpenListener(const ListenAddress& s) {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, s.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(s.port);
    addr_len = sizeof *v4;
  } else if (inet_pton(AF_INET6, s.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(s.port);
    addr_len = sizeof *v6;
  } else {
    throw ListenError("target ip \"" + s.ip + "\" is not an IPv4 or IPv6 address");
  }
  const std::string where = "target ip \"" + s.ip + "\" port " + std::to_string(s.port);
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ListenError(where + ": cannot open a socket: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    const int err = errno;
    std::string msg = where + " cannot be bound: " + std::strerror(err);
    if (err == EACCES && s.port < 1024) {
      msg +=
          " (ports below 1024 need the cap_net_bind_service capability: "
          "setcap cap_net_bind_service=+ep on the vandelor program, as scripts/run-gui does "
          "where it can)";
    } else if (err == EADDRNOTAVAIL) {
      msg += " (the address does not belong to this machine)";
    } else if (err == EADDRINUSE) {
      msg += " (another program, or another vandelor, listens there)";
    }
    throw ListenError(msg);
  }
  if (listen(fd, 64) != 0) throw ListenError(where + ": cannot listen: " + std::strerror(errno));
  closer.fd = -1;
  return fd;
}

}  // namespace

void Server::Listen(const Served& served) {
  std::map<ListenAddress, int> opened;
  try {
    for (const ListenAddress& address : served.Addresses()) {
      if (!listeners_.contains(address)) opened[address] = OpenListener(address);
    }
  } catch (...) {
    for (const auto& [address, fd] : opened) close(fd);
    throw;
  }
  listeners_.merge(opened);
}

void Server::CloseUnused(const Served& served) {
  const std::set<ListenAddress> used = served.Addresses();
  std::erase_if(listeners_, [&used](const auto& entry) {
    if (used.contains(entry.first)) return false;
    close(entry.second);
    return true;
  });
}

void Server::Reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Accept(int listen_fd, const ListenAddress& address) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      context_.console.Error(std::string("error: accepting a connection failed: ") +
                             std::strerror(errno));
      if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 100);
    }
    return;
  }
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  std::string peer_text = HostPortText(host, port);
  if (context_.metrics) context_.metrics->ConnectionOpened();
  if (!MakeRoom(host)) {
    if (context_.metrics) context_.metrics->ConnectionClosed();
    // Every slot serves an allowed initiator; those sessions go on.
    close(fd);
    context_.console.Limited(kErrorsOnly, Repeated::kRefusedLogin,
                             "error: " + std::to_string(kMaxConnections) +
                                 " sessions of allowed initiators at once; a new connection "
                                 "from " +
                                 peer_text + " was closed");
    return;
  }

  auto connection = std::make_unique<Connection>(fd, std::move(peer_text), context_, address);
  Worker& worker = workers_.emplace_back();
  worker.address = host;
  worker.connection = connection.get();
  worker.thread = std::thread([this, &worker, c = std::move(connection)]() mutable {
    try {
      c->Run();
    } catch (const std::exception& e) {
      // One connection's failure ends that connection, never the target.
      context_.console.Error(std::string("error: connection ended: ") + e.what());
    }
    {
      const std::lock_guard lock(worker.mutex);
      worker.connection = nullptr;
    }
    c.reset();
    if (context_.metrics) context_.metrics->ConnectionClosed();
    worker.done = true;
  });
}

bool Server::MakeRoom(const std::string& address) {
  std::size_t live = 0;
  std::size_t unproven = 0;
  std::size_t from_address = 0;
  Worker* oldest = nullptr;
  Worker* oldest_here = nullptr;
  // Oldest first: workers_ is in the order of arrival.
  for (Worker& w : workers_) {
    if (w.done) continue;
    const std::lock_guard lock(w.mutex);
    if (w.evicted || w.connection == nullptr) continue;
    ++live;
    if (w.connection->proven()) continue;
    ++unproven;
    if (oldest == nullptr) oldest = &w;
    if (w.address == address) {
      ++from_address;
      if (oldest_here == nullptr) oldest_here = &w;
    }
  }
  Worker* evict = nullptr;
  if (from_address >= kMaxUnprovenPerAddress) {
    evict = oldest_here;
  } else if (unproven >= kMaxUnproven) {
    evict = oldest;
  }
  if (evict != nullptr) {
    const std::lock_guard lock(evict->mutex);
    if (evict->connection != nullptr) evict->connection->Drop();
    evict->evicted = true;
    --live;
    context_.console.Limited(kEvents, Repeated::kRefusedLogin,
                             "too many connections not logged in (from " + address +
                                 " or in all); the oldest, from " + evict->address +
                                 ", was closed");
  }
  return live < kMaxConnections;
}

void Server::Stop() {
  for (const auto& [address, fd] : listeners_) close(fd);
  listeners_.clear();
  // A sanitize may run for hours; the target does not wait for it, and says so.
  for (const auto& [key, unit] : context_.registry.Current()->units) {
    if (const std::string cut = unit.unit->StopBackgroundWork(); !cut.empty()) {
      context_.console.Line(kErrorsOnly, cut);
    }
  }
  sessions_.StopAll();
  if (!sessions_.WaitEmptyFor(kStopGrace)) {
    // A peer that no longer reads would hold its connection's sends, and the target, for as
    // long as the send limit allows. What was answered is done.
    context_.console.Line(kErrorsOnly, "connections still busy after " +
                                           std::to_string(kStopGrace.count() / 1000) +
                                           " s; closing them");
    sessions_.DropAllExcept(nullptr);
    sessions_.WaitEmpty();
  }
  Reap(true);
}

void Server::Run(int stop_fd, const std::function<bool()>& hangup) {
  std::vector<pollfd> fds;
  std::vector<ListenAddress> addresses;
  for (;;) {
    // The listeners as they are now: a reload may have added or closed some.
    fds.assign(1, {stop_fd, POLLIN, 0});
    addresses.clear();
    for (const auto& [address, fd] : listeners_) {
      fds.push_back({fd, POLLIN, 0});
      addresses.push_back(address);
    }
    const int n = poll(fds.data(), fds.size(), 1000);
    Reap(false);
    context_.console.FlushHeldBack();
    if (n < 0) {
      if (errno == EINTR) continue;
      context_.console.Error(std::string("error: waiting for connections failed: ") +
                             std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      const ssize_t got = read(stop_fd, &info, sizeof info);
      // The kernel's SIGHUP says the terminal is gone: that ends the target, as it always did.
      if (got == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGHUP &&
          info.ssi_code != SI_KERNEL && hangup && hangup()) {
        continue;
      }
      if (got > 0) {
        context_.console.Line(
            kErrorsOnly, std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
      }
      break;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) != 0) Accept(fds[i].fd, addresses[i - 1]);
    }
  }
  Stop();
}

}  // namespace vandelor::iscsi
