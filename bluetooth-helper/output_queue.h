// Standard output for a run that must never wait on its host.
//
// Lines are handed to a thread of the queue's own, which writes them in
// order, each with blocking write(2) calls. A host that does not read (a pipe
// full to capacity) stalls that thread alone: the main loop, its timers and
// the input watch go on, so the run's own limits still end it. Before the
// process ends, drain() waits a bounded time for what is queued; whatever is
// still waiting then is lost with the process, as a line to a host that has
// gone (EPIPE) or to a full device (ENOSPC) is lost at once. Since the thread
// writes one line at a time and event lines are far shorter than PIPE_BUF, a
// pipe receives each line whole or not at all (a terminal may take part of
// one and then stall).
//
// Why a thread rather than a non-blocking descriptor: O_NONBLOCK belongs to
// the open file description, which the host shares (a terminal, a pipe that
// other processes write to). Setting it would change their I/O too, and no
// path out of this process (_exit, a signal) could be trusted to restore it.
// A descriptor the host made non-blocking itself is waited on with poll(2).
//
// Thread: write() and drain() may be called from any thread.
#ifndef VESK_BLUETOOTH_HELPER_OUTPUT_QUEUE_H_
#define VESK_BLUETOOTH_HELPER_OUTPUT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::bluetooth {

class OutputQueue {
 public:
  // Does not own `fd`. At most `capacity` lines wait at a time, the one being
  // written included; a run writes two lines at most, so a full queue means a
  // host that reads nothing.
  explicit OutputQueue(int fd, std::size_t capacity = 16);
  // Lets the thread finish what is queued, then joins it: the descriptor must
  // take or refuse a write in progress by then. The process itself never
  // destroys its queue (it ends with _exit), so this is for tests.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues one whole line and returns at once. False when it was dropped
  // because `capacity` lines are already waiting.
  bool write(std::string_view line);

  // Waits until every queued line has been written or dropped, but not past
  // `deadline`. True when nothing is left waiting.
  bool drain(std::chrono::steady_clock::time_point deadline);

 private:
  void writeLines();
  // Writes one line; a failing descriptor drops it.
  void writeOut(std::string_view line) const;

  const int fd_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Waiting lines; the front one stays until it is written.
  std::deque<std::string> lines_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_OUTPUT_QUEUE_H_
