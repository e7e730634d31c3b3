// Waits with an end, for the GoogleTest programs. A test that waits for something that never
// comes must fail at once, naming what it waited for, and not sit until a watchdog ends it with
// no word of why. The limits are generous: they only end waits that would otherwise never end.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace vandelor::testing {

inline std::string Seconds(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
  return text;
}

// For a wait that ran out while a thread of the test may still be stuck in it: whatever came
// next (a future's or a thread's end, a fixture's teardown) would wait for that thread for good.
// So the test fails here, and the program ends at once.
[[noreturn]] inline void FailAndEnd(const std::string& what) {
  ADD_FAILURE() << what << "; the test program ends here, as a thread of it is still stuck";
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Asks `condition` until it holds or `limit` has passed; whether it held.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The result of `task`, which must come within `limit`; otherwise FailAndEnd, as the future's
// end would wait for the task.
template <typename T>
T GetWithin(std::future<T>& task, std::chrono::milliseconds limit, const std::string& what) {
  if (task.wait_for(limit) != std::future_status::ready) {
    FailAndEnd(what + " did not finish within " + Seconds(limit));
  }
  return task.get();
}

// Reaps child `pid` once it has ended, within `limit`: its wait status. A child still running
// then is killed and reaped, so no test leaves one behind, and the answer is empty.
inline std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = WaitUntil(
      [&] {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      },
      limit);
  if (ended) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);  // SIGKILL ends it; only a process in the kernel's hands lingers
  return std::nullopt;
}

// Receives exactly `n` bytes within `limit`. Empty when they came; otherwise what happened
// instead, to follow the name of what was awaited.
inline std::string RecvAll(int fd, void* buffer, std::size_t n, std::chrono::milliseconds limit) {
  auto* at = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  const auto progress = [&] {
    return " (" + std::to_string(got) + " of " + std::to_string(n) + " bytes came)";
  };
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::string("poll: ") + std::strerror(errno);
    if (ready == 0) return "did not come within " + Seconds(limit) + progress();
    const ssize_t r = ::recv(fd, at + got, n - got, MSG_DONTWAIT);
    if (r == 0) return "the peer closed the connection" + progress();
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      return std::string("recv: ") + std::strerror(errno) + progress();
    }
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  return "";
}

// A TCP connection to 127.0.0.1:`port`, made within `limit`; its sends and receives give up
// after `limit` too, so no call on it blocks for good. -1 when there is none (errno says why).
inline int ConnectLoopback(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval t{};
  t.tv_sec = static_cast<time_t>(limit.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  // On Linux the send time-out bounds connect as well.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace vandelor::testing
