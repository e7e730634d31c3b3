// A whole connection as the target serves it: the login, then the full feature phase with
// SCSI commands, Data-Out, R2Ts, NOPs, text, task management and logout, over a socket whose
// other end sends the input and reads every answer. The device is the real disk on an image
// in memory. After the canned login (no digests), the answers must frame as whole PDUs of
// the target's opcodes, with no additional header segments and nothing cut short: a length
// that did not fit its field, or a PDU sent in pieces, would show here.
//
// Input: one byte of settings, then the bytes the initiator sends.
//   bits 0-1  the console's debug level (3 dumps every header, 2 every command)
//   bit 2     log in first with a canned normal-session login (the fuzzer then spends its
//             time on the full feature phase); without it the input is the login too
//   bit 3     with bit 2: a discovery session instead
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "iscsi/connection.h"
#include "iscsi/console.h"
#include "iscsi/pdu/bhs.h"
#include "iscsi/pdu/text_codec.h"
#include "iscsi/scsi/block_image.h"
#include "iscsi/scsi/disk.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/session/session_table.h"
#include "iscsi/settings.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vandelor::iscsi;
using vandelor::fuzz::ByteReader;
using vandelor::fuzz::Initiator;
using vandelor::fuzz::MemoryImage;
using vandelor::fuzz::SocketPair;

namespace {

constexpr char kTargetName[] = "vandelor";
constexpr char kInitiatorName[] = "iqn.2026-01.fuzz:initiator";
constexpr std::uint64_t kImageBytes = 1u << 20;
constexpr std::size_t kKeptReplies = 32u << 20;
constexpr std::uint32_t kCannedLimit = 65536;  // the canned login's MaxRecvDataSegmentLength

// One Login Request going from the operational stage straight to the full feature phase.
std::vector<std::uint8_t> CannedLogin(bool discovery) {
  std::string text;
  AppendKey(text, "InitiatorName", kInitiatorName);
  AppendKey(text, "SessionType", discovery ? "Discovery" : "Normal");
  if (!discovery) AppendKey(text, "TargetName", kTargetName);
  AppendKey(text, "HeaderDigest", "None");
  AppendKey(text, "DataDigest", "None");
  AppendKey(text, "ImmediateData", "Yes");
  AppendKey(text, "InitialR2T", "No");
  AppendKey(text, "MaxRecvDataSegmentLength", std::to_string(kCannedLimit));
  AppendKey(text, "FirstBurstLength", "65536");
  AppendKey(text, "MaxBurstLength", "262144");
  AppendKey(text, "MaxOutstandingR2T", "2");
  Bhs bhs;
  bhs.Reset(op::kLogin, 0);
  bhs.set_immediate(true);
  bhs.set_login_stages(true, LoginStage::kOperational, LoginStage::kFullFeature);
  bhs.set_isid({0x80, 0, 0, 0x23, 0x45, 0x67});
  bhs.set_itt(1);
  bhs.set_data_segment_length(static_cast<std::uint32_t>(text.size()));
  std::vector<std::uint8_t> out(bhs.bytes.begin(), bhs.bytes.end());
  out.insert(out.end(), text.begin(), text.end());
  out.resize(out.size() + (4 - text.size() % 4) % 4, 0);
  return out;
}

// The target's answers, without digests, read back as PDUs, none with a data segment larger
// than the initiator accepts.
void CheckFraming(const std::vector<std::uint8_t>& replies, std::uint32_t initiator_limit) {
  std::size_t at = 0;
  while (at < replies.size()) {
    FUZZ_CHECK(replies.size() - at >= kBhsLength);
    Bhs bhs;
    std::copy_n(replies.begin() + static_cast<std::ptrdiff_t>(at), kBhsLength, bhs.bytes.begin());
    const std::uint8_t op = bhs.opcode();
    FUZZ_CHECK((op >= op::kNopIn && op <= op::kLogoutResponse) || op == op::kR2t ||
               op == op::kAsyncMessage || op == op::kReject);
    FUZZ_CHECK(!bhs.immediate() && bhs.total_ahs_length() == 0);
    const std::uint64_t data = bhs.data_segment_length();
    FUZZ_CHECK(data <= initiator_limit);
    // A long answer goes out in parts: the C bit never with F (or T), and a Text response
    // gives a target transfer tag exactly while it leaves the sequence open.
    if (op == op::kTextResponse) {
      FUZZ_CHECK(!(bhs.continue_text() && bhs.final()));
      FUZZ_CHECK(bhs.final() == (bhs.ttt() == kReservedTag));
    }
    if (op == op::kLoginResponse) FUZZ_CHECK(!(bhs.continue_text() && bhs.transit()));
    at += kBhsLength + data + (4 - data % 4) % 4;
  }
  FUZZ_CHECK(at == replies.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vandelor::fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static MemoryImage image(kImageBytes);
  image.Wipe();
  ByteReader in({bytes, size});
  const std::uint8_t settings_byte = in.Byte();

  DiskOptions disk;
  disk.image_path = image.path();
  disk.capacity_sectors = kImageBytes / 512;
  disk.state = image.state();
  const std::shared_ptr<Lun> lun = scsi::MakeDisk(disk, scsi::OpenBlockImage(image.path()));
  Console console(settings_byte & 3);
  SessionTable sessions;
  TargetRegistry registry;
  registry.Set(ServeOneLun(kTargetName, {"127.0.0.1", 3260}, kInitiatorName, lun));
  TargetContext context{registry, console, sessions, TargetLimits{}};

  std::vector<std::uint8_t> wire;
  const bool canned = (settings_byte & 4) != 0;
  if (canned) wire = CannedLogin((settings_byte & 8) != 0);
  const auto rest = in.Rest();
  wire.insert(wire.end(), rest.begin(), rest.end());

  SocketPair pair;
  {
    Initiator initiator(pair.ours, std::move(wire), canned ? kKeptReplies : 0);
    pair.ours = -1;  // the initiator closes it
    {
      Connection connection(pair.TakeTheirs(), "127.0.0.1:40000", context, {"127.0.0.1", 3260});
      connection.Run();
    }
    const auto& replies = initiator.Finish();
    // The canned login's limit holds unless the input declares another.
    const std::string_view sent(reinterpret_cast<const char*>(rest.data()), rest.size());
    const bool redeclared = sent.find("MaxRecvDataSegmentLength") != std::string_view::npos;
    if (canned && initiator.kept_all()) {
      CheckFraming(replies, redeclared ? kMaxDataSegment : kCannedLimit);
    }
  }
  return 0;
}
