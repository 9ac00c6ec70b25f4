// An in-memory notification centre for tests: it records every call in order,
// answers from what the test told it, and can be told to fail.
//
// Completions run on the calling thread before the operation returns, or, when
// the test asks for it, on a separate thread started for each answer (the
// way the platform may answer); those threads are joined by the destructor.
// Setters and getters may be called from any thread.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_FAKE_NOTIFICATION_CENTER_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_FAKE_NOTIFICATION_CENTER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_center.h"

namespace vesk::notifications {

class FakeNotificationCenter : public NotificationCenter {
 public:
  enum class Answering { OnCallingThread, OnOtherThread };

  FakeNotificationCenter() = default;
  FakeNotificationCenter(const FakeNotificationCenter&) = delete;
  FakeNotificationCenter& operator=(const FakeNotificationCenter&) = delete;
  ~FakeNotificationCenter() override;

  void answer(Answering answering);
  // What getNotificationSettings reports.
  void setAuthorizationStatus(AuthorizationStatus status);
  // What requestAuthorization answers.
  void answerAuthorization(bool granted, std::optional<NotificationError> error = std::nullopt);
  // The add with this zero-based index (counting every add) fails with `error`;
  // the request is still recorded as attempted, not as added.
  void failAdd(std::size_t index, NotificationError error);

  // Names of the operations called, in order: "requestAuthorization",
  // "getNotificationSettings", "addNotificationRequest".
  std::vector<std::string> operations() const;
  std::vector<AuthorizationOptions> authorizationOptions() const;
  // Requests whose add succeeded, in order.
  std::vector<NotificationRequest> added() const;

  void requestAuthorization(AuthorizationOptions options,
                            AuthorizationCompletion completion) override;
  void getNotificationSettings(SettingsCompletion completion) override;
  void addNotificationRequest(const NotificationRequest& request,
                              AddCompletion completion) override;

 private:
  void respond(std::function<void()> answer);

  mutable std::mutex mutex_;
  Answering answering_ = Answering::OnCallingThread;
  AuthorizationStatus status_ = AuthorizationStatus::Authorized;
  bool granted_ = true;
  std::optional<NotificationError> authorizationError_;
  std::map<std::size_t, NotificationError> addFailures_;
  std::size_t adds_ = 0;
  std::vector<std::string> operations_;
  std::vector<AuthorizationOptions> authorizationOptions_;
  std::vector<NotificationRequest> added_;
  std::vector<std::thread> answerers_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_FAKE_NOTIFICATION_CENTER_H_
