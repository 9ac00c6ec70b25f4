// VeskBluetooth: the registration helper.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "entry.h"
#include "output_queue.h"
#include "platform/system.h"

namespace {

using namespace vesk::bluetooth;

// How long the end of a run waits for its output to reach a host that is not
// reading. Whatever is still queued then is lost with the process.
constexpr std::chrono::milliseconds kFinalFlush{1000};

// A standard descriptor the host left closed would be taken by the first
// descriptor the platform opens (GLib's wake-up eventfd, the bus socket), and
// event lines would be written into it. False when /dev/null cannot be opened.
bool reserveStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0) return false;
  }
  return true;
}

// The system's application, whose every ending first gives the output queue
// kFinalFlush to reach the host. Every component ends the run through the
// application the entry hands it, so no ending skips the flush.
class FlushingApplication final : public Application {
 public:
  FlushingApplication(Application& system, OutputQueue& output)
      : system_(system), output_(output) {}

  void setAccessoryPolicy() override { system_.setAccessoryPolicy(); }
  void activate() override { system_.activate(); }
  void run() override { system_.run(); }
  void runFor(double seconds) override { system_.runFor(seconds); }
  void terminate() override {
    output_.drain(std::chrono::steady_clock::now() + kFinalFlush);
    system_.terminate();
  }
  void async(std::function<void()> work) override { system_.async(std::move(work)); }
  void asyncAfter(double seconds, std::function<void()> work) override {
    system_.asyncAfter(seconds, std::move(work));
  }
  double uptime() override { return system_.uptime(); }

 private:
  Application& system_;
  OutputQueue& output_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything else opens a descriptor. Without the three there is no
  // safe place to report anything; the exit status is 0 on every road.
  if (!reserveStandardDescriptors()) _exit(0);
  // A host that stops reading must not kill the run; writes then fail with EPIPE.
  (void)std::signal(SIGPIPE, SIG_IGN);

  // Never destroyed: the process ends in terminate(), with _exit().
  static OutputQueue output(STDOUT_FILENO);
  static FlushingApplication application(systemApplication(), output);
  static LineReader input(0);
  EntryEnvironment environment{
      application,
      [] { return makeSystemBluetooth(application); },
      systemSharingServices(),
      input,
      [](std::string_view line) { output.write(line); },
      // Detached: the process ends with _exit() while it may still be blocked in read(2).
      [](std::function<void()> work) {
        try {
          std::thread(std::move(work)).detach();
          return true;
        } catch (const std::system_error&) {
          return false;
        }
      },
  };
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  helperMain(arguments, environment);
  application.terminate();
}
