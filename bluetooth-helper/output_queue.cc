#include "output_queue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::bluetooth {

OutputQueue::OutputQueue(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), writer_([this] { writeLines(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

bool OutputQueue::write(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= capacity_) return false;
    lines_.emplace_back(line);
  }
  changed_.notify_all();
  return true;
}

bool OutputQueue::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return lines_.empty(); });
}

void OutputQueue::writeLines() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;
    // Written unlocked, so write() never waits for the descriptor; the line
    // stays queued meanwhile, so drain() waits for it and it counts
    // against the capacity.
    const std::string& line = lines_.front();
    lock.unlock();
    writeOut(line);
    lock.lock();
    lines_.pop_front();
    changed_.notify_all();
  }
}

void OutputQueue::writeOut(std::string_view line) const {
  while (!line.empty()) {
    ssize_t written = ::write(fd_, line.data(), line.size());
    if (written >= 0) {
      line.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd writable{fd_, POLLOUT, 0};
      if (::poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // EPIPE (SIGPIPE is ignored), ENOSPC, EBADF...: nobody will read it.
    return;
  }
}

}  // namespace vesk::bluetooth
