// VeskNotifications: posts completion notifications and reports or requests
// the notification permission.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "completion_notifications.h"
#include "platform/system_notification_center.h"
#include "standard_streams.h"
#include "streams/bounded_output.h"

namespace {

// How long the status word, or the error line, may wait for a host that does
// not read before it counts as not written.
constexpr std::chrono::milliseconds kOutputBound{5000};

// Which standard descriptors the host left closed.
struct ClosedDescriptors {
  bool input = false;
  bool output = false;
};

// A standard descriptor left closed would be taken by the first descriptor
// GLib opens (its wake-up eventfd, the bus socket), and the status word
// written into it. Each closed one is reopened on /dev/null; nothing when that
// cannot be opened.
std::optional<ClosedDescriptors> ReserveStandardDescriptors() {
  bool closed[3] = {};
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    closed[descriptor] = ::fcntl(descriptor, F_GETFD) < 0;
    if (closed[descriptor] && ::open("/dev/null", O_RDWR) < 0) return std::nullopt;
  }
  return ClosedDescriptors{closed[0], closed[1]};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk::notifications;
  // Before anything else opens a descriptor.
  const std::optional<ClosedDescriptors> closed = ReserveStandardDescriptors();
  if (!closed) return kExitStatusFailed;
  // A host that closed its end of a stream gets EPIPE, not a killed helper:
  // the run then fails the documented way.
  (void)std::signal(SIGPIPE, SIG_IGN);

  DescriptorInput input_buffer(STDIN_FILENO);
  vesk::streams::BoundedOutput output_buffer(STDOUT_FILENO, kOutputBound);
  vesk::streams::BoundedOutput error_buffer(STDERR_FILENO, kOutputBound);
  // A stream the host closed stays closed for the program, /dev/null behind
  // it or not: reading it fails, and a status word written to it is lost, so
  // both are failures rather than an empty payload and a silent success.
  std::istream input(closed->input ? nullptr : &input_buffer);
  std::ostream output(closed->output ? nullptr : &output_buffer);
  std::ostream error(&error_buffer);

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Made after the descriptors are reserved: the centre may open its own.
  auto center = makeSystemNotificationCenter();
  const int status = CompletionNotifications(arguments, *center, input, output, error);
  return finishSystemNotificationCenter(std::move(center), status);
}
