// The end of the process on Linux: the system application's terminate() ends
// it with _exit(), which would take GDBus's worker thread down with whatever
// it has not written yet. Every ending of a run (completion, lock-out, expiry,
// a cancel on stdin, bluetoothd gone, Bluetooth switched off) leaves through
// that terminate(), so what it sends first is what each of them sends.
//
// Each case ends a child process of its own, forked before anything of GLib
// runs in this one.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/bluez/bounded_flush.h"
#include "platform/system.h"

namespace vesk::bluetooth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far more than a socket buffer holds, so that GDBus is still writing it
// when terminate() is called.
constexpr std::size_t kMessageBytes = std::size_t{4} * 1024 * 1024;

// In the child: a D-Bus connection over `fd`, kept for the end as the BlueZ
// backend keeps its bus connection, one large message handed to it, and the
// system application's end right behind. Never returns.
[[noreturn]] void answerAndEnd(int fd) {
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  GDBusConnection* connection = g_dbus_connection_new_sync(
      G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_NONE, nullptr, nullptr, nullptr);
  if (connection == nullptr) _exit(3);
  bluez::flushAtExit(connection);
  std::vector<guint8> bytes(kMessageBytes, 0x55);
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  g_dbus_connection_emit_signal(connection, nullptr, "/io/vesk/test", "io.vesk.Test", "Last",
                                g_variant_new_tuple(&value, 1), nullptr);
  Application& application = systemApplication();
  application.terminate();
  _exit(4);  // terminate() returned: a fault of its own
}

struct Ending {
  int status = -1;  // the child's wait status
  std::size_t received = 0;
  Clock::duration took{};
};

// Forks a child that runs answerAndEnd(); reads what arrives, or, when
// `reading` is false, plays a bus that has stopped reading. Gives up on the
// child after `patience`.
Ending endChild(bool reading, Clock::duration patience = 10s) {
  Ending ending;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return ending;
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[1]);
    answerAndEnd(fds[0]);
  }
  ::close(fds[0]);
  if (child < 0) {
    ::close(fds[1]);
    return ending;
  }
  std::vector<char> chunk(65536);
  for (;;) {
    if (waitpid(child, &ending.status, WNOHANG) == child) break;
    if (Clock::now() - start > patience) {
      ::kill(child, SIGKILL);
      waitpid(child, &ending.status, 0);
      break;
    }
    pollfd readable{fds[1], POLLIN, 0};
    if (reading && ::poll(&readable, 1, 10) > 0) {
      const ssize_t got = ::read(fds[1], chunk.data(), chunk.size());
      if (got > 0) ending.received += static_cast<std::size_t>(got);
    } else {
      ::usleep(10000);
    }
  }
  ending.took = Clock::now() - start;
  // What the child wrote before it ended is still in the socket.
  if (reading) {
    ssize_t got = 0;
    while ((got = ::recv(fds[1], chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0) {
      ending.received += static_cast<std::size_t>(got);
    }
  }
  ::close(fds[1]);
  return ending;
}

TEST(SystemApplicationEnd, SendsWhatWasHandedToTheBusBeforeTheProcessEnds) {
  const Ending ending = endChild(true);
  ASSERT_TRUE(WIFEXITED(ending.status)) << "status " << ending.status;
  EXPECT_EQ(WEXITSTATUS(ending.status), 0);
  EXPECT_GT(ending.received, kMessageBytes) << "the message was cut off by the end";
}

TEST(SystemApplicationEnd, IsNotHeldByABusThatStoppedReading) {
  const Ending ending = endChild(false);
  ASSERT_TRUE(WIFEXITED(ending.status)) << "killed after waiting for the bus";
  EXPECT_EQ(WEXITSTATUS(ending.status), 0);
  // The flush gives up after 0.5 s; the rest is room for a loaded machine.
  EXPECT_LT(ending.took, 5s);
}

}  // namespace
}  // namespace vesk::bluetooth
