/*
 * Checks that RealFiles().WriteFile replaces a file without leaving a stray file beside it, and
 * with the expected permission bits. The fixture gives each test a fresh folder, made before the
 * test and removed after it. Because the folder starts empty, Entries can tell whether anything
 * besides the target was left behind.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vandelor::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    std::string pattern = (fs::temp_directory_path() / "vandelor-files-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so it needs the writable buffer of pattern;
    // a constructor cannot use ASSERT, so a failure throws instead and stops the test.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~FilesTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t Entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

// A replacement that cannot be made leaves what was there, and nothing beside it.
TEST_F(FilesTest, AFailedReplaceLeavesNoNewFileBehind) {
  const std::string path = Path("config.xml");
  fs::create_directories(path + "/inside");  // a folder of that name cannot be replaced
  for (const FileAccess access : {FileAccess::Usual, FileAccess::OwnerOnly}) {
    try {
      RealFiles().WriteFile(path, "contents", access);
      ADD_FAILURE() << "written over a folder";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + path + "\""), std::string::npos) << e.what();
    }
    // Entries counts only the fixture folder's top level, so a leftover file next to config.xml
    // would make it two.
    EXPECT_EQ(Entries(), 1u);
    EXPECT_TRUE(fs::is_directory(path + "/inside"));
  }
}

TEST_F(FilesTest, AReplacedFileKeepsItsModeUnlessItIsMadePrivate) {
  const std::string path = Path("config.xml");
  RealFiles().WriteFile(path, "first");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  RealFiles().WriteFile(path, "second");
  EXPECT_EQ(Read(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the
  // file-type bits, so the 0640 set before the rewrite must survive exactly.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  RealFiles().WriteFile(path, "secret", FileAccess::OwnerOnly);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(path), "secret");
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
}  // namespace vandelor::platform
