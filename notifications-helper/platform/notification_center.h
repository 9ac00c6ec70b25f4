// The notification centre of the program: the platform service that holds the
// notification permission and shows notifications.
//
// Every operation answers through a completion handler, exactly once. The
// handler may run on the calling thread before the operation returns, on a
// thread of the implementation, or from an event loop the implementation
// drives; callers must not assume which, and must not call back into the
// centre from inside a handler. A centre is used by one flow at a time.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_NOTIFICATION_CENTER_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_NOTIFICATION_CENTER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vesk::notifications {

// An error reported by the platform or by the program itself. The
// description is what a person reads after "Notification failed: ".
struct NotificationError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

// Bit set of what the program wants to be allowed to do.
using AuthorizationOptions = std::uint32_t;
inline constexpr AuthorizationOptions kAuthorizationOptionBadge = 1u << 0;
inline constexpr AuthorizationOptions kAuthorizationOptionSound = 1u << 1;
inline constexpr AuthorizationOptions kAuthorizationOptionAlert = 1u << 2;

// Raw values as the platform reports them; any value may arrive, including
// ones not named here.
enum class AuthorizationStatus : std::int64_t {
  NotDetermined = 0,
  Denied = 1,
  Authorized = 2,
  Provisional = 3,
  Ephemeral = 4,
};

struct NotificationSettings {
  AuthorizationStatus authorizationStatus = AuthorizationStatus::NotDetermined;
};

enum class NotificationSound { None, Default };

struct NotificationContent {
  std::string title;
  std::string body;
  NotificationSound sound = NotificationSound::None;
};

// A request with no trigger: delivered as soon as it is added. A request
// whose identifier matches one added earlier replaces that notification.
struct NotificationRequest {
  std::string identifier;
  NotificationContent content;
};

class NotificationCenter {
 public:
  using AuthorizationCompletion =
      std::function<void(bool granted, std::optional<NotificationError> error)>;
  using SettingsCompletion = std::function<void(NotificationSettings settings)>;
  using AddCompletion = std::function<void(std::optional<NotificationError> error)>;

  virtual ~NotificationCenter() = default;

  // May ask the person at the machine; answers whether the permission is
  // granted now.
  virtual void requestAuthorization(AuthorizationOptions options,
                                    AuthorizationCompletion completion) = 0;
  virtual void getNotificationSettings(SettingsCompletion completion) = 0;
  virtual void addNotificationRequest(const NotificationRequest& request,
                                      AddCompletion completion) = 0;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_NOTIFICATION_CENTER_H_
