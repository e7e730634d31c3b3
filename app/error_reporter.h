// The one place every error that no handler catches is told to the user.
#pragma once

#include <exception>

namespace vandelor::app {

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  // Tells the user about `error`; the program goes on afterwards unless the user ends it.
  virtual void Report(std::exception_ptr error) noexcept = 0;
};

}  // namespace vandelor::app
