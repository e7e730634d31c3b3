// Stands in for the target in the mirror benchmark: a console program that first fills the
// console's history, then prints lines at a steady rate, the way a target at a high debug level
// logs every PDU. Runs until its console ends it.
//   PRINTER_FILL   lines printed at once at start (default 10000: more than the console keeps)
//   PRINTER_RATE   lines a second afterwards (default 100)
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long EnvOr(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

void PrintLine(unsigned long n) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // Like the target's per-PDU debug lines, cut to fit one row of an 80-column console, so
  // that a full history holds as many lines as it has rows.
  std::printf("%02d:%02d:%02d.%03ld pdu in  SCSI Command itt 0x%08lx cmdsn %-8lu len 4096\n",
              local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000, n & 0xffffffffUL,
              n);
}

}  // namespace

int main() {
  const long fill = EnvOr("PRINTER_FILL", 10000);
  const long rate = EnvOr("PRINTER_RATE", 100);
  unsigned long n = 0;
  for (long i = 0; i < fill; ++i) PrintLine(n++);
  std::fflush(stdout);
  if (rate <= 0) {
    for (;;) pause();
  }
  const long period_ns = 1000000000L / rate;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    PrintLine(n++);
    std::fflush(stdout);
  }
}
