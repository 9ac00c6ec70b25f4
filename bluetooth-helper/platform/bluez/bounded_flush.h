// Flushing D-Bus connections without waiting on them for ever.
//
// GIO's own flush waits until every queued message has reached the socket,
// with no time limit: a bus that stopped reading holds the caller as long as
// it likes. The end of a registration flushes its unregistrations so that
// they leave before the process does, and must not be held past its final
// line by that.
//
// The process ends with _exit(), and GDBus writes from a worker thread of its
// own: whatever that thread has not written by then is dropped, including
// replies the main thread has already given (bluetoothd's Release just before
// it leaves the bus, the answer to a phone's last write). So every connection
// that can carry such messages is kept in a process-wide set while it is
// open, and the end of the process flushes them all, within a bound.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BOUNDED_FLUSH_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BOUNDED_FLUSH_H_

#include <gio/gio.h>

#include <chrono>
#include <functional>

namespace vesk::bluetooth::bluez {

// Runs `work` on a thread of its own that nobody joins, as std::thread does:
// throws std::system_error when no thread can be started (a limit on the
// user's processes and threads, no memory for a stack). The seam lets tests
// refuse every thread.
using StartThread = void (*)(std::function<void()> work);
void startDetachedThread(std::function<void()> work);

// Waits until the messages queued on `connection` have been written to its
// socket, or until `bound` has passed. True when they have been written. A
// flush that is given up goes on in a thread of its own, which holds a
// reference to the connection until it ends; nothing waits for it. When no
// thread can be started, waits out `bound` instead and answers false: GDBus's
// own writer thread goes on writing meanwhile, so the messages get the same
// time, only nobody learns whether they made it.
bool flushWithin(GDBusConnection* connection, std::chrono::milliseconds bound,
                 StartThread start = startDetachedThread);

// Adds `connection` to the set that flushBeforeExit() flushes, holding a
// reference to it until removed. Thread: any.
void flushAtExit(GDBusConnection* connection);

// Removes `connection` from that set: it is closing, or its socket takes
// nothing any more (a flush was given up), so the end must not wait on it.
// Thread: any.
void skipAtExit(GDBusConnection* connection);

// Flushes every connection in the set at once, for at most `bound` in all.
// True when everything queued on them was written. A connection whose flush
// gets no thread is given the rest of `bound`, as flushWithin() does, and
// counts as not written. Called right before the process ends; thread: any.
bool flushBeforeExit(std::chrono::milliseconds bound, StartThread start = startDetachedThread);

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BOUNDED_FLUSH_H_
