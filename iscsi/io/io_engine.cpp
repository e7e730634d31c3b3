/*
 * Makes the process's one I/O engine on first use: io_uring when its setup succeeds, otherwise the
 * thread pool, keeping io_uring's setup errno alongside it.
 */
#include "iscsi/io/io_engine.h"

namespace vandelor::iscsi::io {

std::unique_ptr<IoEngine> MakeIoEngine(int* refusal) {
  int error = 0;
  std::unique_ptr<IoEngine> engine = MakeUringEngine(error);
  if (refusal != nullptr) *refusal = engine ? 0 : error;
  return engine ? std::move(engine) : MakeThreadEngine();
}

namespace {

struct Shared {
  int refusal = 0;
  std::unique_ptr<IoEngine> engine = MakeIoEngine(&refusal);
};

Shared& TheShared() {
  // Function-local static, so both accessors share one engine and one refusal, made together by
  // whichever is called first.
  static Shared shared;
  return shared;
}

}  // namespace

IoEngine& SharedIoEngine() {
  return *TheShared().engine;
}

int SharedIoEngineRefusal() {
  return TheShared().refusal;
}

}  // namespace vandelor::iscsi::io
