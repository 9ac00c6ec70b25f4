// VeskBluetooth: the registration helper.
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "entry.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using namespace vesk::bluetooth;
  // A host that stops reading must not kill the run; writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  Application& application = systemApplication();
  static LineReader input(0);
  EntryEnvironment environment{
      application,
      [&application] { return makeSystemBluetooth(application); },
      systemSharingServices(),
      input,
      standardOutputSink(),
      // Detached: the process ends with _exit() while it may still be blocked in read(2).
      [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
  };
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  helperMain(arguments, environment);
  application.terminate();
}
