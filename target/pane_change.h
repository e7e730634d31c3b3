// Turning the text the output pane shows into the console's next capture with little work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandelor::target {

// A console only adds text at its end and, once its history is full, loses lines at the top;
// redrawing thousands of unchanged lines twice a second would cost far more than the change.
struct PaneChange {
  bool replace_all = false;    // nothing of the old text carries over: show `text` whole
  std::size_t drop_lines = 0;  // lines to remove from the top
  std::string append;          // then added at the very end (it may continue the last line)
};

// What turns `shown` into `next`.
PaneChange PlanPaneChange(std::string_view shown, std::string_view next);

}  // namespace vandelor::target
