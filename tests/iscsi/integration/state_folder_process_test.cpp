// The target's state folder as the real program uses it: what another local user plants beside
// a shared image is neither followed nor trusted, a state file that is no plain file never
// holds up the start, an unsafe folder is refused in one line, and files of earlier versions
// are taken over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "iscsi/scsi/disk.h"
#include "iscsi/scsi/reservation_file.h"
#include "target_process.h"

namespace vandelor::iscsi::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kGood = 0x00;
constexpr int kCheckCondition = 0x02;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `text` with each `from` in it made `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What lies in a folder but `except`: each name with a link's target, a file's text, or "other".
std::map<std::string, std::string> Listing(const std::string& folder, const std::string& except) {
  std::map<std::string, std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path() == except) continue;
    const auto status = entry.symlink_status();
    names[entry.path().string()] = fs::is_symlink(status)
                                       ? "link to " + fs::read_symlink(entry.path()).string()
                                   : fs::is_regular_file(status) ? ReadAll(entry.path())
                                                                 : "other";
  }
  return names;
}

void Put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = (v >> (24 - 8 * i)) & 0xFF;
}

// A session written by hand, so that the test can send the reservation and sanitize commands no
// installed initiator tool sends. Every wait is bounded by the socket's receive timeout.
class RawSession {
 public:
  explicit RawSession(const TargetProcess& target) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(target.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string text = std::string("InitiatorName=") + kAllowedIqn + '\0' + "SessionType=Normal" +
                       '\0' + "TargetName=vandelor" + '\0';
    text.resize((text.size() + 3) / 4 * 4, '\0');
    std::vector<unsigned char> pdu(48, 0);
    pdu[0] = 0x43;                 // login, immediate
    pdu[1] = 0x80 | (1 << 2) | 3;  // transit from security negotiation to full feature
    Put32(pdu, 4, static_cast<std::uint32_t>(text.size()));
    pdu[8] = 0x80;  // ISID: random format
    pdu[13] = 1;
    Put32(pdu, 24, cmdsn_);
    pdu.insert(pdu.end(), text.begin(), text.end());
    std::vector<unsigned char> bhs;
    logged_in_ = Send(pdu) && Receive(bhs) && bhs[0] == 0x23 && bhs[36] == 0;
  }
  ~RawSession() { close(fd_); }
  bool logged_in() const { return logged_in_; }

  // The command's status; -1 when no answer came.
  int Command(std::vector<unsigned char> cdb, const std::vector<unsigned char>& data_out = {},
              std::uint32_t read_length = 0) {
    cdb.resize(16, 0);
    std::vector<unsigned char> pdu(48, 0);
    pdu[0] = 0x01;
    pdu[1] = 0x80 | (data_out.empty() ? 0 : 0x20) | (read_length ? 0x40 : 0) | 0x01;
    Put32(pdu, 4, static_cast<std::uint32_t>(data_out.size()));
    Put32(pdu, 16, cmdsn_);  // the task tag
    Put32(pdu, 20, data_out.empty() ? read_length : static_cast<std::uint32_t>(data_out.size()));
    Put32(pdu, 24, cmdsn_++);
    std::copy(cdb.begin(), cdb.end(), pdu.begin() + 32);
    pdu.insert(pdu.end(), data_out.begin(), data_out.end());
    pdu.resize((pdu.size() + 3) / 4 * 4, 0);
    if (!Send(pdu)) return -1;
    for (;;) {
      std::vector<unsigned char> bhs;
      if (!Receive(bhs)) return -1;
      const int opcode = bhs[0] & 0x3F;
      if (opcode == 0x21) return bhs[3];                          // SCSI response
      if (opcode == 0x25 && (bhs[1] & 0x01) != 0) return bhs[3];  // Data-In with status
    }
  }
  // Past the power-on unit attention.
  bool Ready() {
    for (int i = 0; i < 3; ++i) {
      if (Command({0x00}) == kGood) return true;
    }
    return false;
  }

 private:
  bool Send(const std::vector<unsigned char>& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool Receive(std::vector<unsigned char>& bhs) {
    bhs.assign(48, 0);
    if (recv(fd_, bhs.data(), 48, MSG_WAITALL) != 48) return false;
    const std::size_t length =
        ((std::size_t{bhs[5]} << 16 | std::size_t{bhs[6]} << 8 | bhs[7]) + 3) & ~std::size_t{3};
    std::vector<unsigned char> data(length);
    return length == 0 ||
           recv(fd_, data.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length);
  }

  int fd_ = -1;
  std::uint32_t cmdsn_ = 1;
  bool logged_in_ = false;
};

// PERSISTENT RESERVE OUT, REGISTER with APTPL: the target keeps the registration in its state
// folder.
int RegisterWithAptpl(RawSession& session, std::uint64_t key) {
  std::vector<unsigned char> list(24, 0);
  for (int i = 0; i < 8; ++i) list[8 + i] = static_cast<unsigned char>(key >> (56 - 8 * i));
  list[20] = 0x01;
  return session.Command({0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, list);
}

int Read10(RawSession& session) {
  return session.Command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {}, 512);
}

int SanitizeBlockErase(RawSession& session) {
  return session.Command({0x48, 0x02, 0, 0, 0, 0, 0, 0, 0, 0});
}

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string text = real != nullptr ? real : path;
  std::free(real);
  return text;
}

// Runs a shell command as the user nobody, who is the other local user here.
void AsNobody(const std::string& command) {
  const auto r =
      RunCommand("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + command + "'");
  ASSERT_EQ(r.status, 0) << command << ": " << r.output;
}

// An image in a folder every user may write (mode 1777, like /tmp), served by a target running
// as root. Another user plants links and files at the names earlier versions used beside the
// image: the target must write through none of them and trust none.
TEST(StateFolderProcessTest, WhatAnotherUserPlantsBesideASharedImageIsNeitherFollowedNorTrusted) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "needs root (the target's user) and the user nobody (the other user)";
  }
  struct Case {
    std::string name;
    std::string plant;  // run as nobody in the shared folder; VICTIM is a root-only file
    std::vector<std::string> lines;  // console lines the start must show
  };
  const std::vector<Case> cases = {
      {"links at the temporary names",
       "ln -s VICTIM disk.img.reservations.tmp && ln -s VICTIM disk.img.sanitizing.tmp",
       {}},
      {"files at every name",
       "printf \"vandelor persistent reservations 1\\nforged\\n\" > disk.img.reservations && "
       "echo sanitize started > disk.img.sanitizing && : > disk.img.reservations.tmp && "
       "chmod 666 disk.img.reservations.tmp",
       {"not used: SHARED/disk.img.reservations belongs to nobody",
        "not used: SHARED/disk.img.sanitizing belongs to nobody"}},
      {"a FIFO and a link to /dev/zero",
       "mkfifo disk.img.reservations && ln -s /dev/zero disk.img.sanitizing",
       {"not used: SHARED/disk.img.reservations is a FIFO",
        "not used: SHARED/disk.img.sanitizing is a symbolic link"}},
  };
  // A case of its own, so that an assertion ends only that case.
  const auto check = [](const Case& c) {
    TargetProcess target;
    const std::string shared = target.dir() + "/shared";
    fs::create_directory(shared);
    fs::permissions(target.dir(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string image = shared + "/disk.img";
    fs::rename(target.image(), image);
    target.SetConfig("lun path", image);
    const std::string victim = target.dir() + "/victim";
    WriteAll(victim, "root only\n");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    AsNobody("cd " + shared + " && " + Replaced(c.plant, "VICTIM", victim));
    const auto planted = Listing(shared, image);

    ASSERT_TRUE(target.Start()) << target.Console();
    for (const std::string& line : c.lines) {
      EXPECT_THAT(target.Console(), HasSubstr(Replaced(line, "SHARED", shared)));
    }
    {
      RawSession session(target);
      ASSERT_TRUE(session.logged_in()) << target.Console();
      ASSERT_TRUE(session.Ready()) << target.Console();
      EXPECT_EQ(Read10(session), kGood) << "the disk is served as sound";
      EXPECT_EQ(RegisterWithAptpl(session, 0xA), kGood) << target.Console();
      EXPECT_EQ(SanitizeBlockErase(session), kGood) << target.Console();
      EXPECT_EQ(Read10(session), kGood);
    }
    EXPECT_EQ(target.Stop(SIGTERM), 0);

    EXPECT_EQ(ReadAll(victim), "root only\n") << "written through a link";
    EXPECT_EQ(Listing(shared, image), planted) << "the image's folder changed";
    const std::string kept = target.dir() + "/state/" + ReservationFileName(image);
    struct stat st {};
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << "the registration is not kept";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(ReadAll(kept), HasSubstr("key 000000000000000a"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Whatever lies at a state file's name, the start goes on or ends at once with its line: a
// FIFO is never waited on and a link to /dev/zero never read.
TEST(StateFolderProcessTest, AStateFileThatIsNoPlainFileNeverHoldsUpTheStart) {
  struct Case {
    std::string name;
    bool in_state_folder;  // else beside the image, where an earlier version kept it
    std::string kind;      // "reservations" or "sanitizing"
    std::string what;      // "fifo", "zero" (a link to /dev/zero) or "large"
    std::string line;      // part of the console's line
    bool starts;
  };
  const std::vector<Case> cases = {
      {"a FIFO beside the image", false, "reservations", "fifo", "is a FIFO", true},
      {"a link to /dev/zero beside the image", false, "reservations", "zero", "is a symbolic link",
       true},
      {"a large file beside the image", false, "sanitizing", "large", "is larger than 65536 bytes",
       true},
      {"a FIFO in the state folder", true, "reservations", "fifo",
       "vandelor cannot start: reservation state file", false},
      {"a link to /dev/zero in the state folder", true, "sanitizing", "zero",
       "vandelor cannot start: sanitize mark", false},
      {"a large file in the state folder", true, "reservations", "large",
       "is larger than 65536 bytes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetProcess target;
    fs::create_directory(target.dir() + "/state");
    fs::permissions(target.dir() + "/state", fs::perms::owner_all);
    const std::string path = c.in_state_folder
                                 ? target.dir() + "/state/" + StateFileName(target.image(), c.kind)
                                 : target.image() + "." + c.kind;
    if (c.what == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.what == "zero") {
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    } else {
      WriteAll(path, std::string(65537, 'x'));
    }
    EXPECT_EQ(target.Start(), c.starts) << target.Console();
    if (!c.starts) {
      EXPECT_EQ(target.WaitExit(10), 1) << target.Console();
    }
    EXPECT_THAT(target.Console(), HasSubstr(path + " "));
    EXPECT_THAT(target.Console(), HasSubstr(c.line));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "removed";
    if (c.starts) {
      EXPECT_EQ(target.Stop(SIGTERM), 0);
    }
  }
}

// The folder is named in the banner; one that is no folder of the target's user, or that others
// may write, ends the start with one line naming it.
TEST(StateFolderProcessTest, TheStateFolderIsNamedAndAnUnsafeOneRefusedInOneLine) {
  struct Case {
    std::string name;
    std::string folder;  // under the target's directory
    std::string make;    // "", "open", "file" or "nobody's"
    std::string line;    // the banner's or the refusal's line, FOLDER standing for the path
  };
  const std::vector<Case> cases = {
      {"the default, beside config.xml", "", "", "state folder:"},
      {"one named on the command line", "kept", "", "state folder:"},
      {"one other users may write", "kept", "open",
       "vandelor cannot start: state folder FOLDER may be written by other users (mode 0777): "
       "chmod 700 it\n"},
      {"a file", "kept", "file",
       "vandelor cannot start: state folder FOLDER is a file, not a folder"},
      {"another user's", "kept", "nobody's",
       "vandelor cannot start: state folder FOLDER belongs to nobody"},
  };
  // A case of its own, so that an assertion ends only that case.
  const auto check = [](const Case& c) {
    if (c.make == "nobody's" && (::geteuid() != 0 || ::getpwnam("nobody") == nullptr)) {
      std::cout << "[ SKIPPED  ] \"" << c.name << "\": needs root and the user nobody\n";
      return;
    }
    TargetProcess target;
    const std::string folder = target.dir() + "/" + (c.folder.empty() ? "state" : c.folder);
    if (!c.folder.empty()) target.SetArguments({"--state-dir", folder});
    if (c.make == "open") {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::all);
    } else if (c.make == "file") {
      WriteAll(folder, "");
    } else if (c.make == "nobody's") {
      fs::create_directory(folder);
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const std::string line = Replaced(c.line, "FOLDER", folder);
    if (c.make.empty()) {
      ASSERT_TRUE(target.Start()) << target.Console();
      EXPECT_TRUE(target.ConsoleShows(line)) << target.Console();
      // A long path goes on a line of its own.
      EXPECT_TRUE(target.ConsoleShows(folder)) << target.Console();
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(target.Stop(SIGTERM), 0);
    } else {
      EXPECT_FALSE(target.Start());
      EXPECT_EQ(target.WaitExit(10), 1);
      const std::string console = target.Console();
      EXPECT_THAT(console, HasSubstr(line));
      EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The reservations and the sanitize mark an earlier version kept beside the image move into the
// state folder at the first start, with a line each, and keep their effect.
TEST(StateFolderProcessTest, StateFilesOfAnEarlierVersionAreTakenOverOnce) {
  TargetProcess target;
  const std::string owner = "lun 0 " + RealPath(target.image());
  scsi::ReservationState kept;
  kept.generation = 1;
  kept.registrants = {{"iqn.2026-01.test.vandelor:other,i,0x800000000001", 0xB}};
  const std::string reservations = target.image() + ".reservations";
  const std::string mark = target.image() + ".sanitizing";
  const std::string text = scsi::ReservationFile(nullptr, "", owner).Encode(kept);
  WriteAll(reservations, text);
  WriteAll(mark, "sanitize started\n");

  ASSERT_TRUE(target.Start()) << target.Console();
  const std::string state = target.dir() + "/state/";
  EXPECT_THAT(target.Console(), HasSubstr(reservations + " was moved to the state folder: " +
                                          state + ReservationFileName(target.image())));
  EXPECT_THAT(target.Console(), HasSubstr(mark + " was moved to the state folder: " + state +
                                          SanitizeMarkName(target.image())));
  EXPECT_FALSE(fs::exists(reservations));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(ReadAll(state + ReservationFileName(target.image())), text);
  {
    RawSession session(target);
    ASSERT_TRUE(session.logged_in()) << target.Console();
    session.Command({0x00});  // the power-on unit attention
    EXPECT_EQ(Read10(session), kCheckCondition) << "the unfinished sanitize was forgotten";
  }
  EXPECT_EQ(target.Stop(SIGTERM), 0);

  const std::size_t before = target.Console().size();
  ASSERT_TRUE(target.Start()) << target.Console();
  EXPECT_THAT(target.Console().substr(before), Not(HasSubstr("was moved")));
  EXPECT_EQ(target.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vandelor::iscsi::testing
