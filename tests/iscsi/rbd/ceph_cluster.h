// The one-node Ceph cluster scripts/ceph-test-cluster starts in a temporary directory, once for
// the whole test program, and stops at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vandelor::iscsi::scsi::testing {

struct CommandResult {
  int status;
  std::string output;
};

inline CommandResult Shell(const std::string& command) {
  CommandResult result{-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    result.output.append(chunk, n);
  result.status = pclose(pipe);
  return result;
}

// The cluster, started once for the whole program. A cluster that does not start fails every
// test with the script's reason: these tests are worth nothing skipped.
class CephCluster : public ::testing::Environment {
 public:
  static inline std::string start_error;

  void SetUp() override {
    char pattern[] = "/tmp/vandelor-rbd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      start_error = "no temporary directory";
      return;
    }
    dir_ = pattern;
    auto started = Shell(std::string(VANDELOR_CEPH_TEST_CLUSTER) + " start " + dir_);
    if (started.status != 0) {
      start_error = started.output;
      return;
    }
    setenv("CEPH_CONF", (dir_ + "/ceph.conf").c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    Shell(std::string(VANDELOR_CEPH_TEST_CLUSTER) + " stop " + dir_);
    // The logs stay for a run that failed.
    if (::testing::UnitTest::GetInstance()->Passed()) {
      std::filesystem::remove_all(dir_);
    } else {
      std::fprintf(stderr, "the Ceph test cluster's logs are in %s/log\n", dir_.c_str());
    }
  }

 private:
  std::string dir_;
};

}  // namespace vandelor::iscsi::scsi::testing
