#include "target/background_capture.h"

namespace vandelor::target {

BackgroundCapture::BackgroundCapture(platform::ConsoleHost& host,
                                     std::chrono::milliseconds patience)
    : host_(host), patience_(patience) {}

BackgroundCapture::~BackgroundCapture() {
  if (pending_.valid()) pending_.wait();
}

platform::ConsoleStart BackgroundCapture::Start(const std::string& program,
                                                const std::string& directory) {
  ++epoch_;
  return host_.Start(program, directory);
}

std::vector<platform::ConsoleWindow> BackgroundCapture::Windows() {
  return host_.Windows();
}

void BackgroundCapture::Close(const std::string& id) {
  ++epoch_;
  host_.Close(id);
}

void BackgroundCapture::Launch(const std::string& id) {
  pending_id_ = id;
  pending_epoch_ = epoch_;
  pending_ = std::async(std::launch::async, [this, id] { return host_.Capture(id); });
}

std::optional<std::string> BackgroundCapture::Capture(const std::string& id) {
  if (pending_.valid() && pending_epoch_ != epoch_) {
    // Launched before the last Start or Close: whatever it brings, text or error, belongs to a
    // console that is gone. It is dropped unread once back; until then the pane is left alone,
    // since dropping an unfinished one would wait for it here.
    if (pending_.wait_for(patience_) != std::future_status::ready) return std::nullopt;
    pending_ = {};
  }
  const bool fresh = !pending_.valid();
  if (fresh) Launch(id);
  if (pending_.wait_for(patience_) != std::future_status::ready) return std::nullopt;
  std::future<std::optional<std::string>> done = std::move(pending_);
  // Another window's, left over from an earlier run: of no use now.
  if (pending_id_ != id) return Capture(id);
  std::optional<std::string> text = done.get();  // the capture's own error, if it failed
  // A late capture is a pass old: start the next one now, so that the next call finds it
  // ready sooner.
  if (!fresh) Launch(id);
  return text;
}

}  // namespace vandelor::target
