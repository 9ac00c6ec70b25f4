// VeskNotifications: posts completion notifications and reports or requests
// the notification permission.
#include <iostream>
#include <string>
#include <vector>

#include "completion_notifications.h"
#include "platform/system_notification_center.h"

int main(int argc, char** argv) {
  // Unsynchronised streams read the descriptor directly and report a failed
  // read as one, rather than as an early end of a shortened payload.
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto center = vesk::notifications::makeSystemNotificationCenter();
  return vesk::notifications::CompletionNotifications(arguments, *center, std::cin, std::cout,
                                                      std::cerr);
}
