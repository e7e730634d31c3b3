/*
 * Counts what each logical unit does (commands by kind, bytes moved, sense keys and a latency
 * histogram), plus sessions, connections and refused logins, all in relaxed atomics, and renders
 * them as Prometheus text. MeteredLun sits in front of a real unit: it registers itself as a
 * completion before passing the task on, and counts the task in TaskDone once the inner unit has
 * answered. Metrics::Text takes a snapshot that ReplaceMetricsFile writes whole through a
 * temporary and a rename. MetricsWriter's thread repeats that every period, and Stop writes one
 * last time after the thread has ended.
 */
#include "iscsi/metrics.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "iscsi/pdu/iscsi_codes.h"

namespace vandelor::iscsi {
namespace {

// Each counter is read and bumped on its own, so a snapshot may show one counter slightly ahead of
// another.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Indexed by the CommandKind value; the static_assert checks only that the count matches, so the
// order must be kept by hand.
constexpr const char* kKindNames[] = {"read", "write", "sync", "unmap", "other"};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(CommandKind::kCount));

// SPC's sense keys by number, as labels.
constexpr const char* kSenseKeyNames[16] = {
    "no_sense",       "recovered_error", "not_ready",      "medium_error",
    "hardware_error", "illegal_request", "unit_attention", "data_protect",
    "blank_check",    "vendor_specific", "copy_aborted",   "aborted_command",
    "reserved",       "volume_overflow", "miscompare",     "completed"};

// Shares its index with ReasonIndex and refused_, so the label list and the counters stay aligned.
constexpr const char* kReasons[] = {
    "authentication_failure", "authorization_failure", "not_found",        "unsupported_version",
    "initiator_error",        "service_unavailable",   "out_of_resources", "target_error"};

// Any detail under an initiator error that is not listed lands in 4; a target error other than the
// two listed, or any other class, lands in 7 (target_error).
std::size_t ReasonIndex(std::uint8_t status_class, std::uint8_t status_detail) {
  if (status_class == login_status::kInitiatorError) {
    switch (status_detail) {
      case login_status::kAuthenticationFailure:
        return 0;
      case login_status::kAuthorizationFailure:
        return 1;
      case login_status::kNotFound:
        return 2;
      case login_status::kUnsupportedVersion:
        return 3;
      default:
        return 4;
    }
  }
  if (status_class == login_status::kTargetError) {
    if (status_detail == login_status::kServiceUnavailable) return 5;
    if (status_detail == login_status::kOutOfResources) return 6;
  }
  return 7;
}

// Written once per family, before that family's samples, as the text format expects.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, const std::string& name_and_labels, double value) {
  char number[32];
  // Seventeen significant digits let the number round-trip exactly as a double.
  std::snprintf(number, sizeof number, "%.17g", value);
  out += name_and_labels;
  out += ' ';
  out += number;
  out += '\n';
}

// Integer counters are printed exactly, without passing through a double.
void Sample(std::string& out, const std::string& name_and_labels, std::uint64_t value) {
  out += name_and_labels;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

// The opcode is the CDB's first byte; any opcode not listed counts as other.
CommandKind KindOf(std::uint8_t opcode) {
  switch (opcode) {
    case 0x08:  // READ (6), (10), (12), (16)
    case 0x28:
    case 0xA8:
    case 0x88:
      return CommandKind::kRead;
    case 0x0A:  // WRITE (6), (10), (12), (16)
    case 0x2A:
    case 0xAA:
    case 0x8A:
    case 0x2E:  // WRITE AND VERIFY (10), (12), (16)
    case 0xAE:
    case 0x8E:
    case 0x41:  // WRITE SAME (10), (16)
    case 0x93:
    case 0x89:  // COMPARE AND WRITE
    case 0x9C:  // WRITE ATOMIC (16)
      return CommandKind::kWrite;
    case 0x35:  // SYNCHRONIZE CACHE (10), (16)
    case 0x91:
      return CommandKind::kSync;
    case 0x42:  // UNMAP
      return CommandKind::kUnmap;
    default:
      return CommandKind::kOther;
  }
}

void LunMetrics::Count(CommandKind kind, std::uint64_t read_bytes, std::uint64_t written_bytes,
                       int sense_key, std::chrono::nanoseconds took) {
  // Every command counts by kind whatever its outcome; the byte counters move only for nonzero
  // amounts.
  commands_[static_cast<std::size_t>(kind)].fetch_add(1, kRelaxed);
  if (read_bytes != 0) read_bytes_.fetch_add(read_bytes, kRelaxed);
  if (written_bytes != 0) written_bytes_.fetch_add(written_bytes, kRelaxed);
  // -1 means no sense data; a key outside 0 to 15 is dropped rather than indexing past errors_.
  if (sense_key >= 0 && sense_key < 16)
    errors_[static_cast<std::size_t>(sense_key)].fetch_add(1, kRelaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // The first bound at or above the duration wins. With bounds 0.001 and 0.01, a 5 ms command
  // passes 0.001 and stops at 0.01, giving bucket 1. A duration above every bound ends at the
  // index one past the last bound.
  std::size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  latency_[bucket].fetch_add(1, kRelaxed);
  // Kept in nanoseconds and only turned into seconds for _sum, so the total stays an exact
  // integer.
  latency_ns_.fetch_add(static_cast<std::uint64_t>(took.count()), kRelaxed);
}

namespace {

// A label's value as the text format carries it: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  std::string out;
  // Escapes for a label value: a"b becomes a\"b, and a line feed becomes the two characters
  // backslash and n.
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// The label text is built once here; each sample reuses it.
LunMetrics::LunMetrics(std::uint64_t lun, const std::string& image)
    : image_(image),
      labels_("lun=\"" + std::to_string(lun) + "\",image=\"" + LabelValue(image) + "\"") {}

// Called once per family, ahead of the samples of every unit, so each HELP and TYPE pair appears
// only once.
void LunMetrics::AppendHeader(Family family, std::string& out) {
  switch (family) {
    case Family::kCommandCounts:
      return Header(out, "vandelor_scsi_commands_total", "counter", "SCSI commands done, by kind.");
    case Family::kReadBytes:
      return Header(out, "vandelor_read_bytes_total", "counter", "Bytes read by initiators.");
    case Family::kWrittenBytes:
      return Header(out, "vandelor_written_bytes_total", "counter", "Bytes written by initiators.");
    case Family::kErrorCounts:
      return Header(out, "vandelor_scsi_errors_total", "counter",
                    "SCSI commands that ended with CHECK CONDITION, by sense key.");
    case Family::kDurations:
      return Header(out, "vandelor_scsi_command_duration_seconds", "histogram",
                    "Time from a command's arrival at the device to its status.");
  }
}

void LunMetrics::AppendSamples(Family family, std::string& out) const {
  const std::string& lun = labels_;
  switch (family) {
    case Family::kCommandCounts:
      for (std::size_t k = 0; k < commands_.size(); ++k) {
        Sample(out, "vandelor_scsi_commands_total{" + lun + ",kind=\"" + kKindNames[k] + "\"}",
               commands_[k].load(kRelaxed));
      }
      return;
    case Family::kReadBytes:
      return Sample(out, "vandelor_read_bytes_total{" + lun + "}", read_bytes_.load(kRelaxed));
    case Family::kWrittenBytes:
      return Sample(out, "vandelor_written_bytes_total{" + lun + "}",
                    written_bytes_.load(kRelaxed));
    case Family::kErrorCounts:
      for (std::size_t k = 0; k < errors_.size(); ++k) {
        Sample(out,
               "vandelor_scsi_errors_total{" + lun + ",sense_key=\"" + kSenseKeyNames[k] + "\"}",
               errors_[k].load(kRelaxed));
      }
      return;
    case Family::kDurations:
      break;
  }
  // Histogram buckets are cumulative: with per-bucket counts 3 and 2, the lines show 3 and then 5.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < kLatencyBounds.size(); ++b) {
    cumulative += latency_[b].load(kRelaxed);
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", kLatencyBounds[b]);
    Sample(out, "vandelor_scsi_command_duration_seconds_bucket{" + lun + ",le=\"" + bound + "\"}",
           cumulative);
  }
  // The last slot holds commands slower than every bound; +Inf therefore equals the total, which
  // is also printed as _count.
  cumulative += latency_.back().load(kRelaxed);
  Sample(out, "vandelor_scsi_command_duration_seconds_bucket{" + lun + ",le=\"+Inf\"}", cumulative);
  Sample(out, "vandelor_scsi_command_duration_seconds_sum{" + lun + "}",
         static_cast<double>(latency_ns_.load(kRelaxed)) / 1e9);
  Sample(out, "vandelor_scsi_command_duration_seconds_count{" + lun + "}", cumulative);
}

// Units are matched by image path, not by LUN number: a second call for the same image returns the
// first entry, which keeps its first LUN label.
LunMetrics& Metrics::Unit(std::uint64_t lun, const std::string& image) {
  const std::lock_guard<std::mutex> lock(units_mutex_);
  for (LunMetrics& unit : units_)
    if (unit.image() == image) return unit;
  return units_.emplace_back(lun, image);
}

// Gives a refusal the same label that its counter carries in the metrics text.
const char* RefusalReason(std::uint8_t status_class, std::uint8_t status_detail) {
  return kReasons[ReasonIndex(status_class, status_detail)];
}

void Metrics::LoginRefused(std::uint8_t status_class, std::uint8_t status_detail) {
  refused_[ReasonIndex(status_class, status_detail)].fetch_add(1, kRelaxed);
}

// Each family is printed across all units in turn, while holding the lock that Unit takes, so a
// unit added meanwhile is either wholly in the text or wholly absent.
std::string Metrics::Text(std::size_t write_memory_used, std::size_t write_memory_budget) const {
  std::string out;
  Header(out, "vandelor_build_info", "gauge", "The target's version, as a label.");
  Sample(out, "vandelor_build_info{version=\"" + version_ + "\"}", std::uint64_t{1});
  {
    const std::lock_guard<std::mutex> lock(units_mutex_);
    using Family = LunMetrics::Family;
    for (const Family family : {Family::kCommandCounts, Family::kReadBytes, Family::kWrittenBytes,
                                Family::kErrorCounts, Family::kDurations}) {
      LunMetrics::AppendHeader(family, out);
      for (const LunMetrics& unit : units_) unit.AppendSamples(family, out);
    }
  }
  // Ended read before started: a session that starts and ends meanwhile counts in both, never
  // in the ended alone.
  const std::uint64_t sessions_ended = sessions_ended_.load(kRelaxed);
  // Closed is read before opened, for the same reason as sessions above.
  const std::uint64_t closed = closed_.load(kRelaxed);
  Header(out, "vandelor_sessions", "gauge", "Sessions of the allowed initiator logged in now.");
  Sample(out, "vandelor_sessions", sessions_.load(kRelaxed) - sessions_ended);
  const std::uint64_t opened = connections_.load(kRelaxed);
  Header(out, "vandelor_connections", "gauge", "TCP connections open now.");
  Sample(out, "vandelor_connections", opened - closed);
  Header(out, "vandelor_connections_accepted_total", "counter", "TCP connections accepted.");
  Sample(out, "vandelor_connections_accepted_total", opened);
  Header(out, "vandelor_logins_refused_total", "counter", "Logins refused, by reason.");
  for (std::size_t r = 0; r < refused_.size(); ++r) {
    Sample(out, std::string("vandelor_logins_refused_total{reason=\"") + kReasons[r] + "\"}",
           refused_[r].load(kRelaxed));
  }
  Header(out, "vandelor_write_memory_used_bytes", "gauge",
         "Write memory reserved and borrowed by sessions now.");
  Sample(out, "vandelor_write_memory_used_bytes", std::uint64_t{write_memory_used});
  Header(out, "vandelor_write_memory_budget_bytes", "gauge",
         "Write memory of all sessions together (vandelor --write-memory).");
  Sample(out, "vandelor_write_memory_budget_bytes", std::uint64_t{write_memory_budget});
  return out;
}

// The arrival time must be set before the inner unit runs, since TaskDone measures from it.
void MeteredLun::Execute(ScsiTask& task) {
  // A transport that does not stamp the arrival leaves it to the unit's start.
  if (task.request.arrived == std::chrono::steady_clock::time_point{}) {
    task.request.arrived = std::chrono::steady_clock::now();
  }
  // Registered before the inner unit starts, so that its answer reaches TaskDone.
  task.PushCompletion(this);
  inner_.Execute(task);
}

void MeteredLun::TaskDone(ScsiTask& task) {
  const ScsiRequest& request = task.request;
  const ScsiResponse& response = task.response;
  const auto took = std::chrono::steady_clock::now() - request.arrived;
  // A task with no CDB has no opcode to classify and counts as other.
  const CommandKind kind = request.cdb.empty() ? CommandKind::kOther : KindOf(request.cdb[0]);
  const bool good = response.status == ScsiStatus::kGood;
  // Bytes count only for a GOOD status, and only for reads and writes as KindOf sorts them.
  const std::uint64_t read = good && kind == CommandKind::kRead ? task.data_in.size() : 0;
  const std::uint64_t written = good && kind == CommandKind::kWrite ? request.data_out.size() : 0;
  int sense_key = -1;
  // In fixed-format sense data the key is the low four bits of byte 2; the length check makes sure
  // that byte is there.
  if (response.status == ScsiStatus::kCheckCondition && response.sense_length > 2) {
    sense_key = response.sense[2] & 0x0F;
  }
  metrics_.Count(kind, read, written, sense_key, took);
  // Counting happens first, then the task goes on to whatever completes it next.
  task.Complete();
}

int ReplaceMetricsFile(const std::string& path, const std::string& text) {
  // The temporary sits beside the target, which keeps the rename atomic on one filesystem: a
  // reader sees the whole old file or the whole new one.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  // A temporary left by a crash of this process number is ours to overwrite, never a link.
  ::unlink(temp.c_str());
  // O_EXCL and O_NOFOLLOW make the open fail if anything reappeared at the name after the unlink.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;  // whatever the umask
  std::string_view left = text;
  // Retries on EINTR and carries on after short writes until everything is written or an error
  // occurs.
  while (error == 0 && !left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
  }
  // An error from close counts too, but never replaces an earlier one.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary is removed and the target is left as it was; the result is 0 or
  // an errno value.
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

MetricsWriter::MetricsWriter(std::string path, std::function<std::string()> text, Console& console,
                             std::chrono::milliseconds period)
    : path_(std::move(path)), text_(std::move(text)), console_(console) {
  // The thread takes no signal: the stop signals are for the thread that watches for them.
  sigset_t all, before;
  // A new thread inherits the signal mask of its creator, so everything is blocked just long
  // enough to start it, and the old mask is restored afterwards.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread([this, period] {
    std::unique_lock lock(mutex_);
    // The wait returns true only once stop_ is set; each timeout without it writes once. The first
    // write comes one period in, and the lock is released while writing.
    while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
      lock.unlock();
      Write();
      lock.lock();
    }
  });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Only the first call stops the thread; later calls return at once.
void MetricsWriter::Stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_all();
  // Joining first means that the final Write never runs alongside the thread's own, so failing_
  // has a single writer.
  thread_.join();
  Write();  // the last counts, as the target ends
}

void MetricsWriter::Write() {
  const int error = ReplaceMetricsFile(path_, text_());
  // failing_ reports a failure once per run of failures, and reports again when writing recovers.
  if (error != 0 && !failing_) {
    console_.Error("error: the metrics file " + path_ +
                   " cannot be written: " + std::strerror(error) + " (told once, until it can)");
  } else if (error == 0 && failing_) {
    console_.Error("the metrics file " + path_ + " is written again");
  }
  failing_ = error != 0;
}

}  // namespace vandelor::iscsi
