// The target as a service runs it: config.xml named with --config, away from the program.
#include <stdlib.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "target_process.h"

namespace vandelor::iscsi::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

TEST(ServiceProcessTest, ConfigOptionReadsAFileWhoseFolderGetsNothingWritten) {
  // A relative lun path is still taken from the program's folder, as when config.xml lay there.
  TargetProcess target(ConfigValues{{"lun path", "disk.img"}});
  const std::string etc = target.dir() + "/etc";
  fs::create_directory(etc);
  fs::rename(target.dir() + "/config.xml", etc + "/config.xml");
  // As systemd's StateDirectory= gives it.
  const std::string state = target.dir() + "/var-lib";
  setenv("STATE_DIRECTORY", state.c_str(), 1);
  target.SetArguments({"--config", etc + "/config.xml"});
  const bool started = target.Start();
  unsetenv("STATE_DIRECTORY");
  ASSERT_TRUE(started) << target.Console();
  EXPECT_THAT(target.Console(), HasSubstr(target.image()));

  const auto r = RunCommand("iscsi-inq -i " + std::string(kAllowedIqn) + " " + target.Url());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(target.Stop(SIGTERM), 0) << target.Console();
  EXPECT_EQ(Names(etc), std::vector<std::string>{"config.xml"});
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_FALSE(fs::exists(target.dir() + "/state"));
}

TEST(ServiceProcessTest, AMissingConfigFileIsNamedInTheRefusal) {
  TargetProcess target;
  const std::string missing = target.dir() + "/nowhere/config.xml";
  target.SetArguments({"--config", missing, "--state-dir", target.dir() + "/state"});
  EXPECT_FALSE(target.Start());
  EXPECT_EQ(target.WaitExit(10), 1);
  EXPECT_THAT(target.Console(), HasSubstr("vandelor cannot start:"));
  EXPECT_THAT(target.Console(), HasSubstr(missing));
}

}  // namespace
}  // namespace vandelor::iscsi::testing
