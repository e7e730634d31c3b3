#include "iscsi/io/io_engine.h"

namespace vandelor::iscsi::io {

std::unique_ptr<IoEngine> MakeIoEngine() {
  int error = 0;
  if (std::unique_ptr<IoEngine> engine = MakeUringEngine(error)) return engine;
  return MakeThreadEngine();
}

IoEngine& SharedIoEngine() {
  static const std::unique_ptr<IoEngine> engine = MakeIoEngine();
  return *engine;
}

}  // namespace vandelor::iscsi::io
