// Flushing a D-Bus connection without waiting on it for ever.
//
// GIO's own flush waits until every queued message has reached the socket,
// with no time limit: a bus that stopped reading holds the caller as long as
// it likes. The end of a registration flushes its
// unregistrations so that they leave before the process does, and must not be
// held past its final line by that.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BOUNDED_FLUSH_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BOUNDED_FLUSH_H_

#include <gio/gio.h>

#include <chrono>

namespace vesk::bluetooth::bluez {

// Waits until the messages queued on `connection` have been written to its
// socket, or until `bound` has passed. True when they have been written. A
// flush that is given up goes on in a thread of its own, which holds a
// reference to the connection until it ends; nothing waits for it.
bool flushWithin(GDBusConnection* connection, std::chrono::milliseconds bound);

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BOUNDED_FLUSH_H_
