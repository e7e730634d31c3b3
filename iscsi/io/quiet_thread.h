// The engine's threads take no signal: the stop signals are for the thread that watches for
// them, whichever thread happens to make the engine.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace vandelor::iscsi::io {

template <typename Body>
std::thread StartQuietThread(Body&& body) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread thread(std::forward<Body>(body));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

}  // namespace vandelor::iscsi::io
