#include "platform/bluez/bounded_flush.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::bluetooth::bluez {
namespace {

using namespace std::chrono_literals;

// Generous: reached only when a flush waits far past its bound.
constexpr auto kPatience = 10s;

// A peer-to-peer D-Bus connection over a socket pair whose other end the test
// holds: a bus that reads what it is sent, or one that has stopped reading.
class Peer {
 public:
  Peer() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    GSocket* socket = g_socket_new_from_fd(fds_[0], nullptr);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    connection_ = g_dbus_connection_new_sync(
        G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_NONE, nullptr, nullptr, nullptr);
    g_object_unref(stream);
    g_object_unref(socket);
    EXPECT_NE(connection_, nullptr);
  }
  ~Peer() {
    hangUp();
    g_object_unref(connection_);
  }

  GDBusConnection* connection() const { return connection_; }

  // Queues far more than a socket buffer holds.
  void queueMegabytes(int count) {
    std::vector<guint8> bytes(std::size_t{1024} * 1024, 0x55);
    for (int i = 0; i < count; ++i) {
      GVariant* value =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
      g_dbus_connection_emit_signal(connection_, nullptr, "/io/vesk/test", "io.vesk.Test", "Bulk",
                                    g_variant_new_tuple(&value, 1), nullptr);
    }
  }

  // Reads everything the connection sends, until the end.
  void keepReading() {
    reader_ = std::thread([fd = fds_[1]] {
      char chunk[65536];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
    });
  }

  // Closes the test's end: a stuck flush fails and its thread ends.
  void hangUp() {
    if (fds_[1] >= 0) ::shutdown(fds_[1], SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  GDBusConnection* connection_ = nullptr;
  std::thread reader_;
};

TEST(FlushWithin, WaitsForMessagesABusReads) {
  Peer bus;
  EXPECT_TRUE(flushWithin(bus.connection(), 200ms)) << "nothing queued";
  bus.keepReading();
  bus.queueMegabytes(4);
  EXPECT_TRUE(flushWithin(bus.connection(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
}

TEST(FlushWithin, GivesUpOnABusThatStoppedReading) {
  Peer bus;
  bus.queueMegabytes(4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flushWithin(bus.connection(), 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  bus.hangUp();
}

// What starting a thread throws under a limit on the user's threads, and
// without memory for one. The work is taken by value, as StartThread takes it.
void refuseForTheLimit(std::function<void()>) {  // NOLINT(performance-unnecessary-value-param)
  throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
}
void refuseForMemory(std::function<void()>) {  // NOLINT(performance-unnecessary-value-param)
  throw std::bad_alloc();
}

// Without a thread the flush cannot be watched: the caller still gets its
// answer (not written) after the bound, not an exception that ends the
// process, and the connection is left as it was.
TEST(FlushWithoutAThread, WaitsOutTheBoundAndAnswersNotWritten) {
  struct Row {
    const char* name;
    StartThread start;
    bool atExit;
  };
  const Row rows[] = {
      {"flushWithin, thread limit", refuseForTheLimit, false},
      {"flushWithin, no memory", refuseForMemory, false},
      {"flushBeforeExit, thread limit", refuseForTheLimit, true},
      {"flushBeforeExit, no memory", refuseForMemory, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Peer bus;
    bus.keepReading();
    bus.queueMegabytes(1);
    if (row.atExit) flushAtExit(bus.connection());
    const unsigned references = G_OBJECT(bus.connection())->ref_count;
    const auto start = std::chrono::steady_clock::now();
    bool flushed = true;
    EXPECT_NO_THROW(flushed = row.atExit ? flushBeforeExit(200ms, row.start)
                                         : flushWithin(bus.connection(), 200ms, row.start));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(flushed);
    EXPECT_GE(took, 200ms) << "GDBus's own writer is given the bound";
    EXPECT_LT(took, kPatience);
    EXPECT_EQ(G_OBJECT(bus.connection())->ref_count, references) << "a reference kept or lost";
    if (row.atExit) skipAtExit(bus.connection());
  }
}

}  // namespace
}  // namespace vesk::bluetooth::bluez
