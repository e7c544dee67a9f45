// A stand-in for dns-sd in tests, installed on a test's PATH as "dns-sd".
// It appends its arguments, one line per run, to $FAKE_DNSSD_LOG; with
// $FAKE_DNSSD_FAIL set it exits at once with status 1, otherwise it stays
// until it is killed, as a registration does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("FAKE_DNSSD_LOG")) {
    std::string line;
    for (int i = 1; i < argc; i++) {
      if (i > 1) line += '|';
      line += argv[i];
    }
    line += "\n";
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (std::getenv("FAKE_DNSSD_FAIL")) return 1;
  for (;;) ::pause();
}
