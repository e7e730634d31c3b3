// The text of a bug report: what went wrong, where it was thrown, and on what system.
#pragma once

#include <QString>
#include <exception>
#include <vector>

namespace vandelor::app {

struct ErrorDescription {
  QString type;     // the exception's class, demangled
  QString message;  // its what(), or empty for exceptions that carry none
  std::vector<void*> throw_stack;
};

// Must be called while `error` is alive; the stack is the one recorded when it was thrown.
ErrorDescription DescribeError(std::exception_ptr error);

QString BuildBugReport(const ErrorDescription& error);

}  // namespace vandelor::app
