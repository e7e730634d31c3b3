// The end of one asynchronous I/O, as the backing stores report it.
#pragma once

namespace vandelor::iscsi::io {

class IoCallback {
 public:
  // 0, or the errno value the operation failed with. Called once per operation.
  virtual void IoDone(int error) = 0;

 protected:
  ~IoCallback() = default;
};

}  // namespace vandelor::iscsi::io
