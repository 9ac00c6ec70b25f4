// vesk-fan-helper: runs as root; reads nothing but its arguments.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  // A descriptor the caller left closed would otherwise be reused by the lock
  // file, and the output line would be written into it.
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0) {
      return vesk::fan::kStatusCannotStart;
    }
  }
  // A caller that stops reading must not kill the helper mid-change.
  (void)std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vesk::fan::main_with(arguments, vesk::fan::builtin_system());
}
