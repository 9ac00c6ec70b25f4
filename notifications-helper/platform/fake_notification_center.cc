/*
 * Records each call under one mutex and answers from settings the test stored beforehand. Each
 * operation logs itself and copies its answer while holding the lock, then passes a closure to
 * respond, which either runs it at once or starts a thread for it. The destructor joins those
 * threads. Add failures are matched against a running count of adds.
 */
#include "platform/fake_notification_center.h"

#include <utility>

namespace vesk::notifications {

FakeNotificationCenter::~FakeNotificationCenter() {
  std::vector<std::thread> answerers;
  {
    std::lock_guard lock(mutex_);
    // The threads are swapped out under the lock and joined outside it, so a completion still
    // running can take the mutex without deadlocking.
    answerers.swap(answerers_);
  }
  for (auto& thread : answerers) thread.join();
}

void FakeNotificationCenter::answer(Answering answering) {
  std::lock_guard lock(mutex_);
  answering_ = answering;
}

void FakeNotificationCenter::setAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeNotificationCenter::answerAuthorization(bool granted,
                                                 std::optional<NotificationError> error) {
  std::lock_guard lock(mutex_);
  granted_ = granted;
  authorizationError_ = std::move(error);
}

void FakeNotificationCenter::failAdd(std::size_t index, NotificationError error) {
  std::lock_guard lock(mutex_);
  // A second failAdd for the same index replaces the earlier error.
  addFailures_[index] = std::move(error);
}

std::vector<std::string> FakeNotificationCenter::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<AuthorizationOptions> FakeNotificationCenter::authorizationOptions() const {
  std::lock_guard lock(mutex_);
  return authorizationOptions_;
}

std::vector<NotificationRequest> FakeNotificationCenter::added() const {
  std::lock_guard lock(mutex_);
  return added_;
}

void FakeNotificationCenter::requestAuthorization(AuthorizationOptions options,
                                                  AuthorizationCompletion completion) {
  bool granted;
  std::optional<NotificationError> error;
  {
    std::lock_guard lock(mutex_);
    operations_.push_back("requestAuthorization");
    authorizationOptions_.push_back(options);
    granted = granted_;
    // Copied under the lock, so a setter called after this cannot change the answer already
    // chosen.
    error = authorizationError_;
  }
  respond([completion = std::move(completion), granted, error] { completion(granted, error); });
}

void FakeNotificationCenter::getNotificationSettings(SettingsCompletion completion) {
  NotificationSettings settings;
  {
    std::lock_guard lock(mutex_);
    operations_.push_back("getNotificationSettings");
    settings.authorizationStatus = status_;
  }
  respond([completion = std::move(completion), settings] { completion(settings); });
}

void FakeNotificationCenter::addNotificationRequest(const NotificationRequest& request,
                                                    AddCompletion completion) {
  std::optional<NotificationError> error;
  {
    std::lock_guard lock(mutex_);
    operations_.push_back("addNotificationRequest");
    // adds_ counts every attempt, failed or not. With failAdd(1, e), the second add reports e, and
    // added_ keeps only the first and third requests.
    if (auto failure = addFailures_.find(adds_); failure != addFailures_.end()) {
      error = failure->second;
    } else {
      added_.push_back(request);
    }
    ++adds_;
  }
  respond([completion = std::move(completion), error] { completion(error); });
}

void FakeNotificationCenter::respond(std::function<void()> answer) {
  std::unique_lock lock(mutex_);
  if (answering_ == Answering::OnCallingThread) {
    // Released before the answer runs, so the completion may call back into the fake.
    lock.unlock();
    answer();
    return;
  }
  // The new thread runs the answer right away and is joined only by the destructor.
  answerers_.emplace_back(std::move(answer));
}

}  // namespace vesk::notifications
