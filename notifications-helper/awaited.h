// A one-shot slot that a completion handler fills from any thread while the
// flow that started the operation waits for it.
//
// The handler side may outlive the waiting side's interest (it shares the
// slot), and a handler called more than once keeps only its first answer, so
// a misbehaving platform cannot crash the flow.
#ifndef VESK_NOTIFICATIONS_HELPER_AWAITED_H_
#define VESK_NOTIFICATIONS_HELPER_AWAITED_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::notifications {

template <typename T>
class Awaited {
 public:
  Awaited() : slot_(std::make_shared<Slot>()) {}

  // A callable for the completion handler; copies share this slot.
  auto fulfiller() const {
    return [slot = slot_](T value) {
      {
        std::lock_guard lock(slot->mutex);
        if (slot->value) return;
        slot->value.emplace(std::move(value));
      }
      slot->ready.notify_all();
    };
  }

  // Blocks the calling thread until the first answer arrives.
  T wait() {
    Slot& slot = *slot_;
    std::unique_lock lock(slot.mutex);
    while (!slot.value) slot.ready.wait(lock);
    return *slot.value;
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_AWAITED_H_
