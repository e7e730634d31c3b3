// Counting on the way to the device: what each command is, what it moved and how it failed.
#include "iscsi/metrics.h"

#include <gmock/gmock.h>

#include <span>
#include <string>
#include <vector>

#include "iscsi/pdu/iscsi_codes.h"

namespace vandelor::iscsi {
namespace {

using ::testing::HasSubstr;

// A device that answers every command as it is told to.
class ScriptedLun final : public ImmediateLun {
 public:
  // Returned unchanged for every command; the tests edit it between calls.
  ScsiResponse answer;
  // Each command gets this many zero bytes as data-in, which sets the read size the metering sees.
  std::size_t data_in_bytes = 0;
  ScsiResponse ExecuteNow(const ScsiRequest&, std::vector<std::uint8_t>& data_in) override {
    // assign replaces whatever the caller's vector held, so a failed command returns no stale
    // data.
    data_in.assign(data_in_bytes, 0);
    return answer;
  }
  // No-ops: these tests never reset a nexus or log in.
  void Reset(NexusId) override {}
  void NexusLoggedIn(NexusId, std::string_view) override {}
  void NexusLoggedOut(NexusId) override {}
};

// The direction follows the data-out span: empty means a read. The spans point into the caller's
// arrays, which must outlive the request.
ScsiRequest Request(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out = {}) {
  ScsiRequest request;
  request.cdb = cdb;
  request.read = out.empty();
  request.write = !out.empty();
  request.data_out = out;
  return request;
}

TEST(MetricsTest, CommandsAreKnownByTheirOpcode) {
  const std::pair<std::uint8_t, CommandKind> cases[] = {
      {0x28, CommandKind::kRead},  {0x88, CommandKind::kRead},  {0x2A, CommandKind::kWrite},
      {0x8A, CommandKind::kWrite}, {0x93, CommandKind::kWrite}, {0x89, CommandKind::kWrite},
      {0x35, CommandKind::kSync},  {0x91, CommandKind::kSync},  {0x42, CommandKind::kUnmap},
      {0x12, CommandKind::kOther}, {0x00, CommandKind::kOther}, {0x9E, CommandKind::kOther}};
  // int{opcode} makes a failure print the number rather than a character.
  for (const auto& [opcode, kind] : cases) EXPECT_EQ(KindOf(opcode), kind) << int{opcode};
}

TEST(MetricsTest, OnlyDataOfCommandsThatSucceededIsCounted) {
  Metrics metrics("1.0");
  ScriptedLun device;
  // The wrapper counts every command that passes through to device under LUN 7 and this image.
  // Both appear as labels in the text below.
  MeteredLun lun(device, metrics.Unit(7, "/srv/a.img"));
  std::vector<std::uint8_t> data_in;
  const std::vector<std::uint8_t> out(4096);
  const std::uint8_t write10[10] = {0x2A};
  const std::uint8_t read10[10] = {0x28};

  // With the default answer this write counts as succeeded. Its 4096 bytes are the only written
  // bytes expected.
  lun.ExecuteAndWait(Request(write10, out), data_in);
  device.data_in_bytes = 512;
  lun.ExecuteAndWait(Request(read10), data_in);
  // A write refused as DATA PROTECT moved nothing.
  device.answer.status = ScsiStatus::kCheckCondition;
  // Byte 2 of fixed-format sense holds the sense key, and 18 is that format's length. The errors
  // counter is labelled by this key.
  device.answer.sense[2] = 0x07;
  device.answer.sense_length = 18;
  // Cleared, so the refused write returns no data either.
  device.data_in_bytes = 0;
  lun.ExecuteAndWait(Request(write10, out), data_in);
  // A conflict carries no sense: counted as a command, not as an error.
  device.answer = {};
  device.answer.status = ScsiStatus::kReservationConflict;
  lun.ExecuteAndWait(Request(read10), data_in);

  const std::string text = metrics.Text(0, 1);
  // Two of each kind: one success and one failure per kind. The command counts include failed
  // commands.
  EXPECT_THAT(
      text,
      HasSubstr("vandelor_scsi_commands_total{lun=\"7\",image=\"/srv/a.img\",kind=\"write\"} 2\n"));
  EXPECT_THAT(
      text,
      HasSubstr("vandelor_scsi_commands_total{lun=\"7\",image=\"/srv/a.img\",kind=\"read\"} 2\n"));
  EXPECT_THAT(text,
              HasSubstr("vandelor_written_bytes_total{lun=\"7\",image=\"/srv/a.img\"} 4096\n"));
  // Only the successful read's 512 bytes are counted; the conflicting read returned none.
  EXPECT_THAT(text, HasSubstr("vandelor_read_bytes_total{lun=\"7\",image=\"/srv/a.img\"} 512\n"));
  EXPECT_THAT(text, HasSubstr("vandelor_scsi_errors_total{lun=\"7\",image=\"/srv/"
                              "a.img\",sense_key=\"data_protect\"} 1\n"));
  // All four commands are timed, whatever their outcome.
  EXPECT_THAT(
      text,
      HasSubstr(
          "vandelor_scsi_command_duration_seconds_count{lun=\"7\",image=\"/srv/a.img\"} 4\n"));
}

// Two hosts may know one image by different LUN numbers, and a reload may add images: counts
// go by image, and each family's header stands once above every image's samples.
TEST(MetricsTest, EachImageIsCountedApartUnderOneHeader) {
  Metrics metrics("1.0");
  ScriptedLun device;
  // The two wrappers share one image under LUN numbers 0 and 3.
  MeteredLun first(device, metrics.Unit(0, "/srv/a.img"));
  MeteredLun same_image(device, metrics.Unit(3, "/srv/a.img"));
  MeteredLun other(device, metrics.Unit(1, "/srv/say \"b\".img"));
  std::vector<std::uint8_t> data_in;
  const std::uint8_t read10[10] = {0x28};
  first.ExecuteAndWait(Request(read10), data_in);
  same_image.ExecuteAndWait(Request(read10), data_in);
  other.ExecuteAndWait(Request(read10), data_in);

  const std::string text = metrics.Text(0, 1);
  // Both wrappers' reads are summed into one sample, 2. That sample carries lun "0", not 3.
  EXPECT_THAT(text, HasSubstr("vandelor_scsi_commands_total{lun=\"0\",image=\"/srv/a.img\","
                              "kind=\"read\"} 2\n"));
  // The quotes in the path come out backslash-escaped in the label value.
  EXPECT_THAT(text, HasSubstr("vandelor_scsi_commands_total{lun=\"1\",image=\"/srv/say "
                              "\\\"b\\\".img\",kind=\"read\"} 1\n"));
  for (const char* family :
       {"vandelor_scsi_commands_total", "vandelor_read_bytes_total", "vandelor_written_bytes_total",
        "vandelor_scsi_errors_total", "vandelor_scsi_command_duration_seconds"}) {
    // The trailing space keeps one family name from matching a longer name that starts with it.
    const std::string header = std::string("# TYPE ") + family + " ";
    const std::size_t at = text.find(header);
    ASSERT_NE(at, std::string::npos) << family;
    // A second search, starting past the first match, must find nothing: each header appears once.
    EXPECT_EQ(text.find(header, at + 1), std::string::npos) << family << " twice";
  }
}

TEST(MetricsTest, RefusedLoginsAreNamedByTheirStatus) {
  using namespace login_status;
  const struct {
    std::uint8_t status_class, detail;
    const char* reason;
  } cases[] = {
      {kInitiatorError, kAuthenticationFailure, "authentication_failure"},
      {kInitiatorError, kAuthorizationFailure, "authorization_failure"},
      {kInitiatorError, kNotFound, "not_found"},
      {kInitiatorError, kUnsupportedVersion, "unsupported_version"},
      {kInitiatorError, kMissingParameter, "initiator_error"},
      {kTargetError, kServiceUnavailable, "service_unavailable"},
      {kTargetError, kOutOfResources, "out_of_resources"},
      {kTargetError, 0x00, "target_error"},
  };
  for (const auto& c : cases) {
    // Details with no name of their own fall back to their class's name, as kMissingParameter does
    // to initiator_error and 0x00 to target_error.
    EXPECT_STREQ(RefusalReason(c.status_class, c.detail), c.reason) << c.reason;
  }
}

}  // namespace
}  // namespace vandelor::iscsi
