// What the target counts for Prometheus: per LUN the commands, their data, their errors and
// their latency; per target the sessions, connections and refused logins. Counted with relaxed
// atomics from every connection's thread, read now and then by the thread that writes the file.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/console.h"

#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi {

// What a command does, for the metrics' "kind" label.
enum class CommandKind : std::size_t { kRead, kWrite, kSync, kUnmap, kOther, kCount };
CommandKind KindOf(std::uint8_t opcode);

// The latency histogram's upper bounds, in seconds: from a cached read to a slow disk's flush.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};

// The counts of one logical unit: one image, whatever LUN numbers its hosts know it by.
class LunMetrics {
 public:
  // Labelled with the LUN id where the image is first named and the image's path.
  LunMetrics(std::uint64_t lun, const std::string& image);
  // One command done: the data it moved (what went to the initiator for a read, what came
  // from it for a write), its sense key when it ended with CHECK CONDITION (-1 otherwise).
  void Count(CommandKind kind, std::uint64_t read_bytes, std::uint64_t written_bytes, int sense_key,
             std::chrono::nanoseconds took);
  // Each metric family's header goes once, above the samples of every unit.
  enum class Family { kCommandCounts, kReadBytes, kWrittenBytes, kErrorCounts, kDurations };
  static void AppendHeader(Family family, std::string& out);
  void AppendSamples(Family family, std::string& out) const;
  const std::string& image() const { return image_; }

 private:
  using Counter = std::atomic<std::uint64_t>;
  std::string image_;
  std::string labels_;  // lun="..",image=".."
  std::array<Counter, static_cast<std::size_t>(CommandKind::kCount)> commands_{};
  Counter read_bytes_{0};
  Counter written_bytes_{0};
  std::array<Counter, 16> errors_{};
  // Per bound (not cumulative: summed when written), and one past the last bound.
  std::array<Counter, kLatencyBounds.size() + 1> latency_{};
  Counter latency_ns_{0};
};

// Why a login was refused, from its status class and detail, for the "reason" label.
const char* RefusalReason(std::uint8_t status_class, std::uint8_t status_detail);

class Metrics {
 public:
  explicit Metrics(std::string version) : version_(std::move(version)) {}
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The counts of the unit serving `image`, made on first use (a reload may add units). A unit
  // a reload removes keeps its counts: counters never go back.
  LunMetrics& Unit(std::uint64_t lun, const std::string& image);
  void ConnectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { closed_.fetch_add(1, std::memory_order_relaxed); }
  void SessionStarted() { sessions_.fetch_add(1, std::memory_order_relaxed); }
  void SessionEnded() { sessions_ended_.fetch_add(1, std::memory_order_relaxed); }
  void LoginRefused(std::uint8_t status_class, std::uint8_t status_detail);

  // The whole file in Prometheus' text format; the write memory as taken now.
  std::string Text(std::size_t write_memory_used, std::size_t write_memory_budget) const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  std::string version_;
  mutable std::mutex units_mutex_;
  std::deque<LunMetrics> units_;  // a deque: a unit's counts stay where they are as units come
  // Opened and closed counted apart: the gauge is their difference, never below zero.
  Counter connections_{0};
  Counter closed_{0};
  Counter sessions_{0};
  Counter sessions_ended_{0};
  std::array<Counter, 8> refused_{};
};

// A LUN whose commands are counted in `metrics` on their way to `inner`, when they complete.
// Latency runs from the request's arrival, so the count costs one clock read per command.
class MeteredLun final : public Lun, private TaskCompletion {
 public:
  MeteredLun(Lun& inner, LunMetrics& metrics) : inner_(inner), metrics_(metrics) {}
  void Execute(ScsiTask& task) override;
  void Reset(NexusId from) override { inner_.Reset(from); }
  void NexusLoggedIn(NexusId nexus, std::string_view initiator_port) override {
    inner_.NexusLoggedIn(nexus, initiator_port);
  }
  void NexusLoggedOut(NexusId nexus) override { inner_.NexusLoggedOut(nexus); }
  bool WriteProtected() const override { return inner_.WriteProtected(); }
  std::string StopBackgroundWork() override { return inner_.StopBackgroundWork(); }
  std::string Grow(std::uint64_t capacity_sectors) override {
    return inner_.Grow(capacity_sectors);
  }
  void ServedThrough(std::vector<scsi::GatewayPort> ports) override {
    inner_.ServedThrough(std::move(ports));
  }
  std::vector<scsi::GatewayPortState> GatewayPorts() const override {
    return inner_.GatewayPorts();
  }

 private:
  void TaskDone(ScsiTask& task) override;

  Lun& inner_;
  LunMetrics& metrics_;
};

// Puts `text` in place of the file at `path` in one step: written to a temporary file beside it
// (readable by all: a collector of another user reads it), then renamed over it, so a reader
// sees the old version or the new one, never a part. 0 or an errno value.
int ReplaceMetricsFile(const std::string& path, const std::string& text);

// Writes the metrics file every `period` on a thread of its own, from `text`, until Stop, which
// writes it once more. A write that fails is told on the console once, and so is the next one
// that succeeds.
class MetricsWriter {
 public:
  MetricsWriter(std::string path, std::function<std::string()> text, Console& console,
                std::chrono::milliseconds period);
  ~MetricsWriter() { Stop(); }
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;
  void Stop();

 private:
  void Write();

  std::string path_;
  std::function<std::string()> text_;
  Console& console_;
  bool failing_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vandelor::iscsi
