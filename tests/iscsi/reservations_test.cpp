// Persistent reservations: which commands conflict under each type, what each PERSISTENT
// RESERVE OUT service action does to the registrations and the reservation, the state file that
// carries them across a restart, and SPC-2 RESERVE/RELEASE beside them.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "iscsi/scsi/reservation_file.h"
#include "iscsi/scsi/reservations.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

using ::testing::HasSubstr;

// Nexus names that the code under test compares as whole strings. kC shares kA's initiator name
// but has its own ISID, so it is a separate nexus, and it is unregistered in every state built in
// this file.
constexpr char kA[] = "iqn.test:a,i,0x000000000001";
constexpr char kB[] = "iqn.test:b,i,0x000000000002";
constexpr char kC[] = "iqn.test:a,i,0x000000000003";  // A's second session: another nexus

// --- which commands conflict ---

struct ConflictCase {
  // The persistent reservation type that is held. Each flag below says whether that access passes,
  // so the test expects a conflict exactly where a flag is false.
  std::uint8_t type;
  // For a registered non-holder and for an unregistered nexus: reading, writing.
  bool registered_read, registered_write, unregistered_read, unregistered_write;
};

// Carries no state of its own; each instance only reads its ConflictCase through GetParam.
class ReservationConflictTable : public ::testing::TestWithParam<ConflictCase> {};

// The state is assembled by hand, not through ApplyProut. Only ReservationConflicts is under test
// here, so the registration rules play no part.
TEST_P(ReservationConflictTable, HolderAndAllowedCommandsPassOthersAsTheTypeSays) {
  const ConflictCase& c = GetParam();
  ReservationState s;
  s.registrants = {{kA, 1}, {kB, 2}};
  s.reserved = true;
  s.type = c.type;
  // An all-registrants type has no single holder, so the holder stays empty and every registrant
  // counts as holding. That is why B's flags are all true for those two types.
  s.holder = IsAllRegistrantsType(c.type) ? "" : kA;
  // Commands classed as kAllowed must pass for every nexus, whatever the type, the holder or the
  // registration.
  for (const char* port : {kA, kB, kC}) {
    EXPECT_FALSE(ReservationConflicts(s, port, Access::kAllowed)) << port;
  }
  EXPECT_FALSE(ReservationConflicts(s, kA, Access::kRead));
  EXPECT_FALSE(ReservationConflicts(s, kA, Access::kWrite));
  // Worked row for Write Exclusive {true, false, true, false}: B's read passes and its write
  // conflicts, and C gets the same answers. Under Exclusive Access every flag is false, so B and C
  // conflict on both.
  EXPECT_EQ(ReservationConflicts(s, kB, Access::kRead), !c.registered_read);
  EXPECT_EQ(ReservationConflicts(s, kB, Access::kWrite), !c.registered_write);
  EXPECT_EQ(ReservationConflicts(s, kC, Access::kRead), !c.unregistered_read);
  EXPECT_EQ(ReservationConflicts(s, kC, Access::kWrite), !c.unregistered_write);
}

// The name generator gives each instance the name "Type" followed by the numeric type code. That
// keeps the six names distinct because the six codes differ.
INSTANTIATE_TEST_SUITE_P(
    Types, ReservationConflictTable,
    ::testing::Values(
        ConflictCase{pr_type::kWriteExclusive, true, false, true, false},
        ConflictCase{pr_type::kExclusiveAccess, false, false, false, false},
        ConflictCase{pr_type::kWriteExclusiveRegistrantsOnly, true, true, true, false},
        ConflictCase{pr_type::kExclusiveAccessRegistrantsOnly, true, true, false, false},
        ConflictCase{pr_type::kWriteExclusiveAllRegistrants, true, true, true, false},
        ConflictCase{pr_type::kExclusiveAccessAllRegistrants, true, true, false, false}),
    [](const auto& p) { return "Type" + std::to_string(p.param.type); });

// With reserved left false, a registration restricts nothing, so even a nexus that was never
// registered may write.
TEST(ReservationConflict, NoReservationNoConflictEvenForStrangers) {
  ReservationState s;
  s.registrants = {{kA, 1}};
  EXPECT_FALSE(ReservationConflicts(s, kC, Access::kWrite));
}

// --- what PERSISTENT RESERVE OUT does ---

ProutRequest Out(std::uint8_t action, std::uint64_t key, std::uint64_t action_key,
                 std::uint8_t type = 0) {
  // Fields the caller does not set, move_to and unregister among them, keep their defaults. Only
  // Move fills those two.
  ProutRequest q;
  q.service_action = action;
  q.key = key;
  q.action_key = action_key;
  q.type = type;
  return q;
}

// A and B registered (keys 1 and 2), A holding a reservation of the given type.
ReservationState Reserved(std::uint8_t type) {
  ReservationState s;
  // A registers with reservation key 0, as a nexus with no registration must, and gets key 1. B
  // uses REGISTER AND IGNORE EXISTING KEY, so the 99 it sends is never checked. B gets key 2.
  EXPECT_EQ(ApplyProut(s, kA, Out(prout::kRegister, 0, 1)).verdict, ProutVerdict::kGood);
  EXPECT_EQ(ApplyProut(s, kB, Out(prout::kRegisterAndIgnore, 99, 2)).verdict, ProutVerdict::kGood);
  // The EXPECTs in this helper make a case fail at setup when the starting state could not be
  // built, rather than fail on a confusing state later. Each table case and the generation test
  // starts from this state.
  EXPECT_EQ(ApplyProut(s, kA, Out(prout::kReserve, 1, 0, type)).verdict, ProutVerdict::kGood);
  return s;
}

// The expected result of one service action from the state Reserved(type) builds: A holds with key
// 1 and B is registered with key 2.
struct ProutCase {
  const char* name;
  std::uint8_t type;  // of the reservation A holds before the request
  const char* port;
  ProutRequest request;
  ProutVerdict verdict;
  bool reserved_after;
  // Compared only when reserved_after is true. The test never reads it when the reservation has
  // ended.
  const char* holder_after;  // "" for none or all registrants
  std::vector<std::uint64_t> keys_after;
  // The unit attentions the action must queue, each paired with the nexus that will hear it.
  Attentions attentions;
};

class ProutRules : public ::testing::TestWithParam<ProutCase> {};

// A refused request is checked by comparing the whole state to a copy taken first. This covers the
// generation, the key order and the APTPL flag, not just the fields the case names.
TEST_P(ProutRules, LeaveTheStateAsTheStandardSays) {
  const ProutCase& c = GetParam();
  ReservationState s = Reserved(c.type);
  // A copy taken before the call, because ApplyProut changes s in place.
  const ReservationState before = s;
  const ProutOutcome out = ApplyProut(s, c.port, c.request);
  EXPECT_EQ(out.verdict, c.verdict);
  if (c.verdict != ProutVerdict::kGood) {
    EXPECT_EQ(s, before) << "a refused request changes nothing";
    return;
  }
  EXPECT_EQ(s.reserved, c.reserved_after);
  // The holder is checked only while a reservation exists. Cases that end it leave holder_after
  // empty, and the test does not look at it.
  if (c.reserved_after) {
    EXPECT_EQ(s.holder, c.holder_after);
  }
  std::vector<std::uint64_t> keys;
  // Keys are gathered in registrant order, so the order counts. RegisterNewNexus expects {1, 2,
  // 9}, with C's key after A's and B's. RegisterChangesKey expects {1, 7}, with B's key replaced
  // where it stood.
  for (const Registrant& r : s.registrants) keys.push_back(r.key);
  EXPECT_EQ(keys, c.keys_after);
  EXPECT_EQ(out.attentions, c.attentions);
}

// Short names that keep the rows of the case table below within one line each.
constexpr std::uint8_t kWe = pr_type::kWriteExclusive;
constexpr std::uint8_t kEa = pr_type::kExclusiveAccess;
constexpr std::uint8_t kWeRo = pr_type::kWriteExclusiveRegistrantsOnly;
constexpr std::uint8_t kWeAr = pr_type::kWriteExclusiveAllRegistrants;

// The expected fields after the verdict are filled with placeholders. The test stops at the state
// comparison for any verdict other than kGood, so they are never read.
ProutCase Refused(const char* name, std::uint8_t type, const char* port, ProutRequest request,
                  ProutVerdict verdict) {
  return {name, type, port, std::move(request), verdict, true, "", {}, {}};
}

// Builds a REGISTER AND MOVE request. key must be the mover's own key, new_key is the key the
// receiving nexus ends up with, and unregister says whether the mover's own registration is
// dropped.
ProutRequest Move(std::uint64_t key, std::uint64_t new_key, const char* to, bool unregister) {
  ProutRequest q = Out(prout::kRegisterAndMove, key, new_key);
  q.move_to = to;
  q.unregister = unregister;
  return q;
}

// Worked example: MoveAndUnregister has A move to B with new key 5 and unregister. B's key 2
// becomes 5 and A's key 1 goes, leaving {5} with B holding. MoveToNewNexus keeps A, so C is
// appended: {1, 2, 5}.
const ProutCase kProutCases[] = {
    Refused("RegisterUnregisteredWithKey", kWe, kC, Out(prout::kRegister, 5, 7),
            ProutVerdict::kConflict),
    Refused("RegisterWithWrongKey", kWe, kB, Out(prout::kRegister, 3, 7), ProutVerdict::kConflict),
    {"RegisterChangesKey",
     kWe,
     kB,
     Out(prout::kRegister, 2, 7),
     ProutVerdict::kGood,
     true,
     kA,
     {1, 7},
     {}},
    {"RegisterNewNexus",
     kWe,
     kC,
     Out(prout::kRegister, 0, 9),
     ProutVerdict::kGood,
     true,
     kA,
     {1, 2, 9},
     {}},
    {"UnregisterHolderEndsReservation",
     kWe,
     kA,
     Out(prout::kRegister, 1, 0),
     ProutVerdict::kGood,
     false,
     "",
     {2},
     {}},
    {"UnregisterRegistrantsOnlyHolderTellsOthers",
     kWeRo,
     kA,
     Out(prout::kRegister, 1, 0),
     ProutVerdict::kGood,
     false,
     "",
     {2},
     {{kB, asc::kReservationsReleased}}},
    {"UnregisterAllRegistrantsKeepsReservation",
     kWeAr,
     kA,
     Out(prout::kRegister, 1, 0),
     ProutVerdict::kGood,
     true,
     "",
     {2},
     {}},
    Refused("ReserveByUnregistered", kWe, kC, Out(prout::kReserve, 0, 0, kWe),
            ProutVerdict::kConflict),
    Refused("ReserveWithWrongKey", kWe, kB, Out(prout::kReserve, 1, 0, kWe),
            ProutVerdict::kConflict),
    Refused("ReserveHeldByAnother", kWe, kB, Out(prout::kReserve, 2, 0, kWe),
            ProutVerdict::kConflict),
    {"ReserveAgainSameType",
     kWe,
     kA,
     Out(prout::kReserve, 1, 0, kWe),
     ProutVerdict::kGood,
     true,
     kA,
     {1, 2},
     {}},
    Refused("ReserveAgainOtherType", kWe, kA, Out(prout::kReserve, 1, 0, kEa),
            ProutVerdict::kConflict),
    Refused("ReserveInvalidType", kWe, kA, Out(prout::kReserve, 1, 0, 2),
            ProutVerdict::kInvalidScopeOrType),
    {"ReleaseByNonHolderDoesNothing",
     kWe,
     kB,
     Out(prout::kRelease, 2, 0, kWe),
     ProutVerdict::kGood,
     true,
     kA,
     {1, 2},
     {}},
    Refused("ReleaseWithOtherType", kWe, kA, Out(prout::kRelease, 1, 0, kEa),
            ProutVerdict::kInvalidRelease),
    {"Release",
     kWe,
     kA,
     Out(prout::kRelease, 1, 0, kWe),
     ProutVerdict::kGood,
     false,
     "",
     {1, 2},
     {}},
    {"ReleaseRegistrantsOnlyTellsOthers",
     kWeRo,
     kA,
     Out(prout::kRelease, 1, 0, kWeRo),
     ProutVerdict::kGood,
     false,
     "",
     {1, 2},
     {{kB, asc::kReservationsReleased}}},
    {"ReleaseAllRegistrantsByAnyRegistrant",
     kWeAr,
     kB,
     Out(prout::kRelease, 2, 0, kWeAr),
     ProutVerdict::kGood,
     false,
     "",
     {1, 2},
     {{kA, asc::kReservationsReleased}}},
    {"ClearTellsOthers",
     kWe,
     kB,
     Out(prout::kClear, 2, 0),
     ProutVerdict::kGood,
     false,
     "",
     {},
     {{kA, asc::kReservationsPreempted}}},
    Refused("ClearByUnregistered", kWe, kC, Out(prout::kClear, 0, 0), ProutVerdict::kConflict),
    {"PreemptHolderTakesReservation",
     kWe,
     kB,
     Out(prout::kPreempt, 2, 1, kEa),
     ProutVerdict::kGood,
     true,
     kB,
     {2},
     {{kA, asc::kRegistrationsPreempted}}},
    {"PreemptAndAbortLikewise",
     kWe,
     kB,
     Out(prout::kPreemptAndAbort, 2, 1, kWe),
     ProutVerdict::kGood,
     true,
     kB,
     {2},
     {{kA, asc::kRegistrationsPreempted}}},
    Refused("PreemptUnknownKey", kWe, kB, Out(prout::kPreempt, 2, 42, kWe),
            ProutVerdict::kConflict),
    Refused("PreemptKeyZero", kWe, kB, Out(prout::kPreempt, 2, 0, kWe),
            ProutVerdict::kInvalidParameterField),
    {"PreemptNonHolderRemovesOnlyItsRegistration",
     kWe,
     kA,
     Out(prout::kPreempt, 1, 2, kWe),
     ProutVerdict::kGood,
     true,
     kA,
     {1},
     {{kB, asc::kRegistrationsPreempted}}},
    {"PreemptAllRegistrantsWithZero",
     kWeAr,
     kB,
     Out(prout::kPreempt, 2, 0, kWe),
     ProutVerdict::kGood,
     true,
     kB,
     {2},
     {{kA, asc::kRegistrationsPreempted}}},
    {"MoveToNewNexus",
     kWe,
     kA,
     Move(1, 5, kC, false),
     ProutVerdict::kGood,
     true,
     kC,
     {1, 2, 5},
     {}},
    {"MoveAndUnregister", kWe, kA, Move(1, 5, kB, true), ProutVerdict::kGood, true, kB, {5}, {}},
    Refused("MoveByNonHolder", kWe, kB, Move(2, 5, kC, false), ProutVerdict::kConflict),
    Refused("MoveToItself", kWe, kA, Move(1, 5, kA, false), ProutVerdict::kInvalidParameterField),
    Refused("MoveAllRegistrants", kWeAr, kA, Move(1, 5, kC, false), ProutVerdict::kConflict),
};

// Each instance is named after its case's name field. Those names must stay unique and valid as
// gtest names.
INSTANTIATE_TEST_SUITE_P(Actions, ProutRules, ::testing::ValuesIn(kProutCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Generation rises once for each of the two registrations, giving 2. RESERVE and RELEASE leave it
// alone. B's PREEMPT, which removes A's registration, raises it to 3.
TEST(ProutRules, GenerationCountsRegistrationsNotReservations) {
  ReservationState s = Reserved(kWe);
  EXPECT_EQ(s.generation, 2u);
  ApplyProut(s, kA, Out(prout::kRelease, 1, 0, kWe));
  EXPECT_EQ(s.generation, 2u);
  ApplyProut(s, kB, Out(prout::kPreempt, 2, 1, kWe));
  EXPECT_EQ(s.generation, 3u);
}

// The encoding is padded to a multiple of four bytes and decodes back to the same port name. Any
// form other than the one EncodeTransportId writes decodes to an empty string.
TEST(TransportId, RoundTripsAnInitiatorPortAndRefusesOtherForms) {
  const auto id = EncodeTransportId(kA);
  EXPECT_EQ(id.size() % 4, 0u);
  EXPECT_EQ(DecodeTransportId(id.data(), id.size()), kA);
  auto name_only = id;
  name_only[0] = 0x05;  // format 00b: a device name, no ISID
  EXPECT_EQ(DecodeTransportId(name_only.data(), name_only.size()), "");
  auto other_protocol = id;
  other_protocol[0] = 0x40 | 0x06;
  EXPECT_EQ(DecodeTransportId(other_protocol.data(), other_protocol.size()), "");
  // Only the first 10 bytes are offered, fewer than the encoding of kA takes, so the decode must
  // refuse rather than read past the span.
  EXPECT_EQ(DecodeTransportId(id.data(), 10), "");
}

// --- the state file ---

class ReservationFileTest : public ::testing::Test {
 protected:
  // path_ is built from state_. This works only because state_ is declared before path_, and file_
  // is declared after both, so all three are initialized in that order.
  ReservationFileTest() : path_(state_->PathOf("disk.img.reservations")) {}
  // Every field differs from its default, and the first key has eight different bytes, so a field
  // dropped or a byte order swapped in Encode or Load makes the round trip unequal.
  static ReservationState Sample() {
    ReservationState s;
    s.generation = 7;
    s.registrants = {{kA, 0x1122334455667788ull}, {kB, 2}};
    s.reserved = true;
    s.type = pr_type::kExclusiveAccessRegistrantsOnly;
    s.holder = kA;
    s.aptpl = true;
    return s;
  }
  // Writes the file's bytes directly, truncating whatever was there, so a test can plant text that
  // ReservationFile itself would never write.
  void WriteRaw(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Returns the file's bytes exactly as Save left them. The damage cases below are cut from this
  // text.
  std::string ReadRaw() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  TempStateFolder state_;
  std::string path_;
  // The third argument is the owner line. Load refuses a file written under a different owner
  // line, as the end of the damage test shows.
  ReservationFile file_{state_.get(), "disk.img.reservations", "lun 0 /images/disk.img"};
};

// Load returns an empty optional when there is no file, which is not an error. Save and Remove
// report success as 0.
TEST_F(ReservationFileTest, SavedStateLoadsBackAndNoFileMeansNoState) {
  EXPECT_FALSE(file_.Load().has_value());
  ASSERT_EQ(file_.Save(Sample()), 0);
  EXPECT_EQ(file_.Load(), Sample());
  // An all-registrants reservation, which has no holder, must round-trip too. The empty holder is
  // saved and loaded as such.
  ReservationState all = Sample();
  all.type = pr_type::kWriteExclusiveAllRegistrants;
  all.holder.clear();
  ASSERT_EQ(file_.Save(all), 0);
  EXPECT_EQ(file_.Load(), all);
  ASSERT_EQ(file_.Remove(), 0);
  EXPECT_FALSE(file_.Load().has_value());
}

// A crash after the new version was written but before the rename leaves the temporary file
// beside the old one: the old state is what loads, the temporary is cleared, and the next save
// goes through.
TEST_F(ReservationFileTest, CrashBeforeTheRenameLeavesTheOldState) {
  ASSERT_EQ(file_.Save(Sample()), 0);
  ReservationState next = Sample();
  next.generation = 8;
  const std::string text = file_.Encode(next);
  // Named with a leading dot and a ".tmp-" suffix beside the real file: the form that Load, as
  // this test expects, treats as a leftover and removes.
  const std::string temp = state_->PathOf(".disk.img.reservations.tmp-0123456789abcdef");
  // Half of a valid encoding, like a write cut short mid-file. Load must not take it for the newer
  // state.
  WriteRaw(temp, text.substr(0, text.size() / 2));
  EXPECT_EQ(file_.Load(), Sample());
  // A nonzero result from access means the temporary is gone. The message is printed only when it
  // is still there.
  EXPECT_NE(::access(temp.c_str(), F_OK), 0) << "the crash's temporary is left";
  ASSERT_EQ(file_.Save(next), 0);
  EXPECT_EQ(file_.Load(), next);
}

// Every bad file makes Load throw std::runtime_error instead of returning an empty optional. An
// empty optional would read as "no state" and could silently drop registrations.
TEST_F(ReservationFileTest, TornDamagedOrForeignFilesRefuseToLoad) {
  ASSERT_EQ(file_.Save(Sample()), 0);
  const std::string good = ReadRaw();
  struct Bad {
    std::string text;
    const char* says;
  };
  std::string flipped = good;
  // Flips the lowest bit of the character five places past the first "key ". This is meant to
  // leave the text parseable so that only the checksum can catch it, and that case expects a
  // message naming the checksum.
  flipped[flipped.find("key ") + 5] ^= 1;
  const Bad cases[] = {
      {good.substr(0, good.size() / 2), "damaged"},
      {good.substr(0, good.size() - 1), "damaged"},
      {flipped, "checksum"},
      {"", "damaged"},
      {"something else entirely\n", "damaged"},
  };
  // Each case overwrites the same path. Load must reject it, with a message that both says why and
  // names the path.
  for (const Bad& bad : cases) {
    WriteRaw(path_, bad.text);
    try {
      file_.Load();
      ADD_FAILURE() << "loaded: " << bad.text;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(bad.says));
      EXPECT_THAT(e.what(), HasSubstr(path_));
    }
  }
  WriteRaw(path_, good);
  // Same state folder and file name, but another owner line, so the text of this disk's file must
  // be refused as belonging elsewhere.
  const ReservationFile other(state_.get(), "disk.img.reservations", "lun 1 /images/other.img");
  try {
    other.Load();
    ADD_FAILURE() << "a file of another disk loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("belongs to another disk"));
  }
}

// --- through the device ---

std::vector<std::uint8_t> ProutCdb(std::uint8_t action, std::uint8_t type = 0,
                                   std::uint32_t length = 24) {
  // A 10-byte PERSISTENT RESERVE OUT CDB: service action in byte 1, scope and type in byte 2,
  // parameter list length in bytes 5 to 8. The default length of 24 matches ProutList.
  std::vector<std::uint8_t> c(10, 0);
  c[0] = op::kPersistentReserveOut;
  c[1] = action;
  c[2] = type;
  Put32(&c[5], length);
  return c;
}

std::vector<std::uint8_t> ProutList(std::uint64_t key, std::uint64_t action_key,
                                    bool aptpl = false) {
  // The 24-byte basic parameter list: reservation key at byte 0, service action key at byte 8,
  // APTPL in bit 0 of byte 20. The other bytes stay zero.
  std::vector<std::uint8_t> list(24, 0);
  Put64(&list[0], key);
  Put64(&list[8], action_key);
  list[20] = aptpl ? 0x01 : 0x00;
  return list;
}

// The owner line a reservation file of LUN 0 on this image carries.
std::string OwnerOf(const std::string& image) {
  // When realpath cannot resolve the path, the path as given is used. On success realpath
  // allocates the buffer, so it is freed after copying.
  char* real = ::realpath(image.c_str(), nullptr);
  if (real == nullptr) return "lun 0 " + image;
  const std::string owner = std::string("lun 0 ") + real;
  std::free(real);
  return owner;
}

// What an earlier run kept: `port` registered with key 0xA and holding Write Exclusive.
ReservationState WriteExclusiveHeldBy(const std::string& port) {
  // Generation 1 matches the single registration this state records.
  ReservationState kept;
  kept.generation = 1;
  kept.registrants = {{port, 0xA}};
  kept.reserved = true;
  kept.type = pr_type::kWriteExclusive;
  kept.holder = port;
  return kept;
}

class DeviceReservations : public ::testing::Test {
 protected:
  DeviceReservations() { Open(); }
  // Builds the harness over LUN 0 with a 64-block image and the state folder, which is where saved
  // reservations are found. Both nexuses are then logged in, and each one's pending attention is
  // consumed with an all-zero six-byte CDB (TEST UNIT READY), so later checks see only the status
  // under test. Open is called again after a reset to model a restart.
  void Open() {
    disk_ = std::make_unique<DiskHarness>(OpenDisk({0, image_.path(), 64, state_.get()}));
    disk_->lun().NexusLoggedIn(1, kA);
    disk_->lun().NexusLoggedIn(2, kB);
    Run(1, {0, 0, 0, 0, 0, 0});  // the power-on unit attentions
    Run(2, {0, 0, 0, 0, 0, 0});
  }
  ScsiResponse Run(NexusId nexus, const std::vector<std::uint8_t>& cdb,
                   std::span<const std::uint8_t> data = {}) {
    // Without data, an allocation length of 1 MiB leaves room for any data-in reply. With data,
    // the expected length equals what is sent.
    return disk_->Run(cdb, data, data.empty() ? 1u << 20 : static_cast<std::uint32_t>(data.size()),
                      nexus);
  }
  ScsiStatus Prout(NexusId nexus, std::uint8_t action, std::uint8_t type, std::uint64_t key,
                   std::uint64_t action_key, bool aptpl = false) {
    return Run(nexus, ProutCdb(action, type), ProutList(key, action_key, aptpl)).status;
  }
  // Writes block 0 from nexus 1 or 2. Only the status matters for the reservation checks.
  ScsiStatus Write(NexusId nexus) { return Run(nexus, Cdb10(op::kWrite10, 0, 1), block_).status; }
  ScsiStatus Read(NexusId nexus) { return Run(nexus, Cdb10(op::kRead10, 0, 1)).status; }

  // Exactly 64 blocks of 512 bytes, matching the 64 passed to OpenDisk.
  TempImage image_{64 * 512};
  TempStateFolder state_;
  std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(512, 0xAB);
  std::unique_ptr<DiskHarness> disk_;
};

TEST_F(DeviceReservations, WriteExclusiveBlocksTheOtherNexusWritesAndTellsItOnPreemption) {
  ASSERT_EQ(Prout(1, prout::kRegister, 0, 0, 0xA), ScsiStatus::kGood);
  ASSERT_EQ(Prout(2, prout::kRegister, 0, 0, 0xB), ScsiStatus::kGood);
  ASSERT_EQ(Prout(1, prout::kReserve, pr_type::kWriteExclusive, 0xA, 0), ScsiStatus::kGood);
  EXPECT_EQ(Write(2), ScsiStatus::kReservationConflict);
  EXPECT_EQ(Read(2), ScsiStatus::kGood);
  EXPECT_EQ(Write(1), ScsiStatus::kGood);
  // B preempts A: B holds it now, A lost its registration and hears why.
  ASSERT_EQ(Prout(2, prout::kPreempt, pr_type::kWriteExclusive, 0xB, 0xA), ScsiStatus::kGood);
  // A's next command after the preemption reports the unit attention, with the additional sense
  // saying its registration was preempted.
  const ScsiResponse told = Run(1, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(SenseKey(told), sense_key::kUnitAttention);
  EXPECT_EQ(SenseCode(told), asc::kRegistrationsPreempted);
  // A is now unregistered under B's Write Exclusive, so A's writes conflict while B's pass.
  EXPECT_EQ(Write(1), ScsiStatus::kReservationConflict);
  EXPECT_EQ(Write(2), ScsiStatus::kGood);
}

TEST_F(DeviceReservations, ReadKeysAndReservationReport) {
  ASSERT_EQ(Prout(1, prout::kRegister, 0, 0, 0xA), ScsiStatus::kGood);
  ASSERT_EQ(Prout(1, prout::kReserve, pr_type::kExclusiveAccess, 0xA, 0), ScsiStatus::kGood);
  // PERSISTENT RESERVE IN service action 0 (READ KEYS) with an allocation length of 64 in bytes 7
  // and 8. Nexus 2 is unregistered but may still read the keys.
  ASSERT_EQ(Run(2, {op::kPersistentReserveIn, 0, 0, 0, 0, 0, 0, 0, 64, 0}).status,
            ScsiStatus::kGood);
  // An 8-byte header with the generation at offset 0, plus one 8-byte key for the single
  // registrant.
  ASSERT_EQ(disk_->data_in.size(), 16u);
  EXPECT_EQ(Get32(std::span(disk_->data_in), 0), 1u);  // one REGISTER so far
  EXPECT_EQ(Get64(std::span(disk_->data_in), 8), 0xAu);
  ASSERT_EQ(Run(2, {op::kPersistentReserveIn, 1, 0, 0, 0, 0, 0, 0, 64, 0}).status,
            ScsiStatus::kGood);
  // Service action 1 (READ RESERVATION): the 8-byte header plus a 16-byte descriptor. It holds the
  // holder's key at offset 8 and the scope and type in byte 21, where scope 0 leaves only the
  // type.
  ASSERT_EQ(disk_->data_in.size(), 24u);
  EXPECT_EQ(Get64(std::span(disk_->data_in), 8), 0xAu);
  EXPECT_EQ(disk_->data_in[21], pr_type::kExclusiveAccess);
  // B is not registered, so under Exclusive Access even its reads conflict.
  EXPECT_EQ(Read(2), ScsiStatus::kReservationConflict);
}

TEST_F(DeviceReservations, MalformedOutRequestsAreRefusedExactly) {
  auto sense = [](const ScsiResponse& r) { return SenseCode(r); };
  // A list length of 20 is shorter than the 24-byte basic list, which gives a parameter list
  // length error rather than a field error.
  EXPECT_EQ(sense(Run(1, ProutCdb(prout::kRegister, 0, 20), ProutList(0, 1))),
            asc::kParameterListLengthError);
  auto spec_i_pt = ProutList(0, 1);
  // A bit other than APTPL set in byte 20 is refused as an invalid field in the parameter list.
  spec_i_pt[20] = 0x08;
  EXPECT_EQ(sense(Run(1, ProutCdb(prout::kRegister), spec_i_pt)),
            asc::kInvalidFieldInParameterList);
  EXPECT_EQ(sense(Run(1, {op::kPersistentReserveIn, 4, 0, 0, 0, 0, 0, 0, 64, 0})),
            asc::kInvalidFieldInCdb);
  ASSERT_EQ(Prout(1, prout::kRegister, 0, 0, 0xA), ScsiStatus::kGood);
  // 0x10 puts a nonzero scope in the upper half of byte 2. It is refused as an invalid field in
  // the CDB even though the key matches.
  EXPECT_EQ(
      sense(Run(1, ProutCdb(prout::kReserve, 0x10 | pr_type::kWriteExclusive), ProutList(0xA, 0))),
      asc::kInvalidFieldInCdb);
}

TEST_F(DeviceReservations, AptplKeepsRegistrationsAndReservationAcrossARestart) {
  ASSERT_EQ(Prout(1, prout::kRegister, 0, 0, 0xA, true), ScsiStatus::kGood);
  ASSERT_EQ(Prout(1, prout::kReserve, pr_type::kWriteExclusive, 0xA, 0), ScsiStatus::kGood);
  // Destroying the harness and calling Open again models a restart. Only what was saved in the
  // state folder survives it.
  disk_.reset();
  Open();
  EXPECT_EQ(Write(2), ScsiStatus::kReservationConflict);
  EXPECT_EQ(Write(1), ScsiStatus::kGood);
  // Turning APTPL off drops the file: the next start has nothing.
  ASSERT_EQ(Prout(1, prout::kRegister, 0, 0xA, 0xA, false), ScsiStatus::kGood);
  disk_.reset();
  Open();
  EXPECT_EQ(Write(2), ScsiStatus::kGood);
}

TEST_F(DeviceReservations, WithoutAptplARestartForgetsEverything) {
  ASSERT_EQ(Prout(1, prout::kRegister, 0, 0, 0xA), ScsiStatus::kGood);
  ASSERT_EQ(Prout(1, prout::kReserve, pr_type::kExclusiveAccess, 0xA, 0), ScsiStatus::kGood);
  disk_.reset();
  Open();
  EXPECT_EQ(Write(2), ScsiStatus::kGood);
}

// Truncating the saved state to 20 bytes must make OpenDisk throw. Starting with no reservations
// would drop a Write Exclusive that other initiators count on.
TEST_F(DeviceReservations, ADamagedStateFileStopsTheStart) {
  ASSERT_EQ(Prout(1, prout::kRegister, 0, 0, 0xA, true), ScsiStatus::kGood);
  disk_.reset();
  ::truncate(state_->PathOf(ReservationFileName(image_.path())).c_str(), 20);
  EXPECT_THROW(OpenDisk({0, image_.path(), 64, state_.get()}), std::runtime_error);
}

// Reservations an earlier version kept beside the image are taken over into the state folder
// once, and hold after the start as they did before.
TEST_F(DeviceReservations, ReservationsKeptBesideTheImageByAnEarlierVersionAreTakenOver) {
  disk_.reset();
  const std::string owner = OwnerOf(image_.path());
  ReservationState kept = WriteExclusiveHeldBy(kA);
  const std::string old_path = image_.path() + ".reservations";
  // The ReservationFile here serves only to produce the encoded text. Its owner line matches the
  // one the disk computes from the image's real path, so the takeover accepts the file.
  std::ofstream(old_path) << ReservationFile(state_.get(), "old", owner).Encode(kept);

  // Returns one message line for each file moved. Once the old file is gone a second call finds
  // nothing, so the takeover happens only once.
  const auto lines = TakeOverOldStateFiles(image_.path(), *state_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(old_path + " was moved to the state folder"));
  EXPECT_NE(::access(old_path.c_str(), F_OK), 0);
  EXPECT_TRUE(TakeOverOldStateFiles(image_.path(), *state_).empty()) << "taken over twice";
  Open();
  EXPECT_EQ(Write(2), ScsiStatus::kReservationConflict);
  EXPECT_EQ(Write(1), ScsiStatus::kGood);
}

// Names kept by a version whose nexus names held no target port: the first target port the
// initiator port comes through takes its registration and reservation over, in the file too.
TEST_F(DeviceReservations, AptplStateUnderOlderNamesIsTakenOverAtTheFirstLogin) {
  disk_.reset();
  const std::string owner = OwnerOf(image_.path());
  ReservationState kept = WriteExclusiveHeldBy(kA);
  kept.aptpl = true;
  const std::string name = ReservationFileName(image_.path());
  ReservationFile file(state_.get(), name, owner);
  ASSERT_EQ(file.Save(kept), 0);

  // kA was saved without a target port. The nexus name at login appends "|" and the target port,
  // so the saved name no longer matches any login exactly.
  const std::string a_through_t1 = std::string(kA) + "|iqn.target:one,t,0x1";
  disk_ = std::make_unique<DiskHarness>(OpenDisk({0, image_.path(), 64, state_.get()}));
  disk_->lun().NexusLoggedIn(1, a_through_t1);
  disk_->lun().NexusLoggedIn(2, std::string(kB) + "|iqn.target:one,t,0x1");
  // A also logs in through a second target port. Only the first of A's logins takes the saved
  // registration over.
  disk_->lun().NexusLoggedIn(3, std::string(kA) + "|iqn.target:two,t,0x1");
  for (NexusId n : {1, 2, 3}) Run(n, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Write(1), ScsiStatus::kGood);
  EXPECT_EQ(Write(2), ScsiStatus::kReservationConflict);
  EXPECT_EQ(Write(3), ScsiStatus::kReservationConflict) << "another target port is another nexus";
  // value_or yields an empty state when the file is missing, so the size ASSERT below fails
  // cleanly instead of an exception.
  const ReservationState saved = file.Load().value_or(ReservationState{});
  ASSERT_EQ(saved.registrants.size(), 1u);
  EXPECT_EQ(saved.registrants[0].port, a_through_t1);
  EXPECT_EQ(saved.holder, a_through_t1);
}

// RESERVE(6) and RELEASE(6) taken with the device as in SPC-2. A second RESERVE from the holder is
// accepted, and another nexus's RESERVE, reads and PROUT REGISTER conflict, while INQUIRY still
// passes.
TEST_F(DeviceReservations, Spc2ReserveExcludesOthersUntilReleaseLogoutOrReset) {
  const std::vector<std::uint8_t> reserve = {op::kReserve6, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> release = {op::kRelease6, 0, 0, 0, 0, 0};
  ASSERT_EQ(Run(1, reserve).status, ScsiStatus::kGood);
  EXPECT_EQ(Run(1, reserve).status, ScsiStatus::kGood);
  EXPECT_EQ(Run(2, reserve).status, ScsiStatus::kReservationConflict);
  EXPECT_EQ(Read(2), ScsiStatus::kReservationConflict);
  EXPECT_EQ(Run(2, {op::kInquiry, 0, 0, 0, 96, 0}).status, ScsiStatus::kGood);
  EXPECT_EQ(Prout(2, prout::kRegister, 0, 0, 0xB), ScsiStatus::kReservationConflict);
  // RELEASE from a nexus that holds nothing answers GOOD and leaves A's reservation in place, as
  // the next read shows.
  EXPECT_EQ(Run(2, release).status, ScsiStatus::kGood);  // not its to release
  EXPECT_EQ(Read(2), ScsiStatus::kReservationConflict);
  // A reset ends the SPC-2 reservation. The TEST UNIT READY on nexus 2 comes first so the read's
  // status is checked apart from anything the reset reports.
  disk_->lun().Reset(2);
  Run(2, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Read(2), ScsiStatus::kGood);
  ASSERT_EQ(Run(2, reserve).status, ScsiStatus::kGood);
  // B now holds a reservation. Its logout must end it, or A's write below would conflict.
  disk_->lun().NexusLoggedOut(2);
  Run(1, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Write(1), ScsiStatus::kGood);
}

// Once any nexus is registered, SPC-2 RESERVE from any nexus conflicts, while RELEASE still
// answers GOOD.
TEST_F(DeviceReservations, Spc2ReserveConflictsOnceAnyoneIsRegistered) {
  ASSERT_EQ(Prout(2, prout::kRegister, 0, 0, 0xB), ScsiStatus::kGood);
  EXPECT_EQ(Run(1, {op::kReserve6, 0, 0, 0, 0, 0}).status, ScsiStatus::kReservationConflict);
  EXPECT_EQ(Run(1, {op::kRelease6, 0, 0, 0, 0, 0}).status, ScsiStatus::kGood);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
