// A stand-in for the target program in tests: a console program that runs until it is ended,
// printing a banner and then a counter line every 100 ms.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** /*argv*/) {
  char cwd[4096] = "?";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?', cwd[1] = '\0';
  std::printf("test console started\n");
  std::printf("arguments: %d\n", argc - 1);
  std::printf("directory: %s\n", cwd);
  std::fflush(stdout);
  for (unsigned long n = 1;; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("count %lu\n", n);
    std::fflush(stdout);
  }
}
