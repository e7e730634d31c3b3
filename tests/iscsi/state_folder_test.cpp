// The state folder and its files: what the target refuses to use, and that it never writes
// through a link or waits on a FIFO. Cases with another user's files need root (the suite runs
// as root in CI) and are left out otherwise.
#include "iscsi/state_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

namespace vandelor::iscsi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const passwd* Nobody() {
  return ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
}

// A private temporary directory, removed with the object.
class Scratch {
 public:
  Scratch() {
    char dir[] = "/tmp/vandelor-statefolder-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Runs `read` with a bounded wait: a FIFO opened for reading without O_NONBLOCK waits for a
// writer for good, so the test opens one itself when the time is up and fails.
template <typename Read>
void ExpectNoHang(const std::string& fifo, Read read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the read of " << fifo << " waited for a writer";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  done.get();
}

TEST(StateFolderTest, MakesAMissingFolderPrivateAndRefusesOnesOthersCouldChange) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string refusal;  // empty: the folder is used
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, ""},
      {"private", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ""},
      {"open to all",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0777);
       },
       "may be written by other users (mode 0777): chmod 700 it"},
      {"open to the group",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       "(mode 0770)"},
      {"a file", [](const std::string& p) { WriteAll(p, "x"); }, "is a file, not a folder"},
      {"a link to a private folder",
       [](const std::string& p) {
         ::mkdir((p + "-real").c_str(), 0700);
         ::symlink((p + "-real").c_str(), p.c_str());
       },
       "is a symbolic link, not a folder"},
      {"in a missing folder", [](const std::string&) {}, "cannot be made"},
      {"another user's",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         if (const passwd* nobody = Nobody()) ::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid);
       },
       "belongs to nobody", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && Nobody() == nullptr) {
      std::cout << "[ SKIPPED  ] \"" << c.name << "\": needs root and the user nobody\n";
      continue;
    }
    Scratch scratch;
    const std::string path =
        c.name == "in a missing folder" ? scratch / "missing/state" : scratch / "state";
    c.make(path);
    try {
      const auto folder = StateFolder::Open(path);
      EXPECT_EQ(c.refusal, "") << "used";
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(folder->PathOf("x"), path + "/x");
    } catch (const StateError& e) {
      EXPECT_THAT(e.what(), HasSubstr("state folder " + path + " "));
      if (c.refusal.empty()) {
        ADD_FAILURE() << e.what();
      } else {
        EXPECT_THAT(e.what(), HasSubstr(c.refusal));
      }
    }
  }
}

// Everything but a regular file of the target's user, with one name, of bounded size, is
// refused with a message naming it, and nothing is read unbounded or waited on.
TEST(StateFolderTest, ReadTakesOnlyASmallPlainFileOfItsUser) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string refusal;  // empty: read
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"a file at the limit",
       [](const std::string& p) { WriteAll(p, std::string(kMaxStateFile, 'x')); }, ""},
      {"a file past the limit",
       [](const std::string& p) { WriteAll(p, std::string(kMaxStateFile + 1, 'x')); },
       "is larger than 65536 bytes"},
      {"a link to /dev/zero", [](const std::string& p) { ::symlink("/dev/zero", p.c_str()); },
       "is a symbolic link"},
      {"a link to a file of its user",
       [](const std::string& p) {
         WriteAll(p + "-real", "x");
         ::symlink((p + "-real").c_str(), p.c_str());
       },
       "is a symbolic link"},
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
       "is a FIFO, not a regular file"},
      {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       "is a folder, not a regular file"},
      {"a second name of a file",
       [](const std::string& p) {
         WriteAll(p + "-first", "x");
         ::link((p + "-first").c_str(), p.c_str());
       },
       "has other hard links"},
      {"another user's file",
       [](const std::string& p) {
         WriteAll(p, "x");
         if (const passwd* nobody = Nobody()) ::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid);
       },
       "belongs to nobody", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && Nobody() == nullptr) {
      std::cout << "[ SKIPPED  ] \"" << c.name << "\": needs root and the user nobody\n";
      continue;
    }
    Scratch scratch;
    const auto folder = StateFolder::Open(scratch / "state");
    const std::string path = folder->PathOf("disk.img-0.reservations");
    c.make(path);
    ExpectNoHang(path, [&] {
      try {
        const auto text = folder->Read("disk.img-0.reservations");
        EXPECT_EQ(c.refusal, "") << "read";
        EXPECT_TRUE(text.has_value());
      } catch (const StateError& e) {
        EXPECT_THAT(e.what(), HasSubstr(path + " "));
        if (c.refusal.empty()) {
          ADD_FAILURE() << e.what();
        } else {
          EXPECT_THAT(e.what(), HasSubstr(c.refusal));
        }
      }
    });
  }
  Scratch scratch;
  EXPECT_FALSE(StateFolder::Open(scratch / "state")->Read("none").has_value());
}

// A link at the file's name is replaced, never written through; the new file is the user's
// alone, and no temporary is left behind.
TEST(StateFolderTest, ReplaceWritesAPrivateFileInPlaceOfALinkAndLeavesNothingElse) {
  Scratch scratch;
  const auto folder = StateFolder::Open(scratch / "state");
  const std::string victim = scratch / "victim";
  WriteAll(victim, "someone else's\n");
  const std::string path = folder->PathOf("disk.img-0.reservations");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  ASSERT_EQ(folder->Replace("disk.img-0.reservations", "kept\n"), 0);
  EXPECT_EQ(ReadAll(victim), "someone else's\n");
  EXPECT_EQ(folder->Read("disk.img-0.reservations"), "kept\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(folder->Replace("disk.img-0.reservations", "again\n"), 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder->path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("disk.img-0.reservations"));

  EXPECT_EQ(folder->Remove("disk.img-0.reservations"), 0);
  EXPECT_FALSE(folder->Read("disk.img-0.reservations").has_value());
  EXPECT_EQ(folder->Remove("disk.img-0.reservations"), 0) << "nothing to remove is no error";
}

TEST(StateFolderTest, ImagesOfTheSameNameElsewhereGetFilesOfTheirOwn) {
  const std::string a = StateFileName("/srv/a/disk.img", "reservations");
  const std::string b = StateFileName("/srv/b/disk.img", "reservations");
  EXPECT_TRUE(std::regex_match(a, std::regex("disk\\.img-[0-9a-f]{16}\\.reservations"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, StateFileName("/srv/a/./disk.img", "reservations"));
  EXPECT_EQ(a.substr(0, a.size() - 12),
            StateFileName("/srv/a/disk.img", "sanitizing").substr(0, a.size() - 12));
  EXPECT_THAT(StateFileName("/dev/sdb", "sanitizing"), ::testing::StartsWith("sdb-"));
  // A Ceph image of the same name, in one pool or another, is a third and a fourth.
  const std::string rbd = StateFileName("rbd:rbd/disk.img", "reservations");
  EXPECT_THAT(rbd, ::testing::StartsWith("disk.img-"));
  EXPECT_NE(rbd, a);
  EXPECT_NE(rbd, StateFileName("rbd:other/disk.img", "reservations"));
  // A name of the longest length a file system takes leaves room for the rest.
  EXPECT_LE(StateFileName("/srv/" + std::string(255, 'n'), "reservations").size(), 255u);
}

// A file an earlier version left beside the image moves into the folder once; one that fails
// the checks, or whose successor is there already, is neither used nor deleted.
TEST(StateFolderTest, OldFilesBesideTheImageAreTakenOverOnlyWhenTheyPassTheChecks) {
  struct Case {
    std::string name;
    std::function<void(const std::string& old_path, const StateFolder&)> make;
    std::string line;    // part of the console line; empty: none
    bool moved = false;  // the text is in the folder and the old file gone
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"none", [](const std::string&, const StateFolder&) {}, ""},
      {"a file of the target's user",
       [](const std::string& p, const StateFolder&) { WriteAll(p, "old state\n"); },
       "was moved to the state folder", true},
      {"a link",
       [](const std::string& p, const StateFolder&) { ::symlink("/dev/zero", p.c_str()); },
       "not used: "},
      {"a FIFO", [](const std::string& p, const StateFolder&) { ::mkfifo(p.c_str(), 0600); },
       "is a FIFO"},
      {"too large",
       [](const std::string& p, const StateFolder&) {
         WriteAll(p, std::string(kMaxStateFile + 1, 'x'));
       },
       "is larger than"},
      {"one whose successor is in the folder",
       [](const std::string& p, const StateFolder& folder) {
         WriteAll(p, "old state\n");
         folder.Replace("disk.img-0.reservations", "new state\n");
       },
       "as the state folder holds"},
      {"another user's",
       [](const std::string& p, const StateFolder&) {
         WriteAll(p, "planted\n");
         if (const passwd* nobody = Nobody()) ::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid);
       },
       "belongs to nobody", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && Nobody() == nullptr) {
      std::cout << "[ SKIPPED  ] \"" << c.name << "\": needs root and the user nobody\n";
      continue;
    }
    Scratch scratch;
    const auto folder = StateFolder::Open(scratch / "state");
    const std::string old_path = scratch / "disk.img.reservations";
    c.make(old_path, *folder);
    struct stat before {};
    const bool was_there = ::lstat(old_path.c_str(), &before) == 0;
    std::string line;
    ExpectNoHang(old_path, [&] {
      line = TakeOverOldStateFile(old_path, *folder, "disk.img-0.reservations");
    });
    if (c.line.empty()) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_THAT(line, HasSubstr(old_path));
    EXPECT_THAT(line, HasSubstr(c.line));
    struct stat after {};
    if (c.moved) {
      EXPECT_NE(::lstat(old_path.c_str(), &after), 0) << "the old file is left";
      EXPECT_EQ(folder->Read("disk.img-0.reservations"), "old state\n");
    } else {
      ASSERT_TRUE(was_there);
      ASSERT_EQ(::lstat(old_path.c_str(), &after), 0) << "the old file was removed";
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_NE(folder->Read("disk.img-0.reservations"), "old state\n");
      EXPECT_NE(folder->Read("disk.img-0.reservations"), "planted\n");
    }
  }
}

}  // namespace
}  // namespace vandelor::iscsi
