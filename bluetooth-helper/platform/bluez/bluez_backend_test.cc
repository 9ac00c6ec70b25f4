// The BlueZ manager in-process, on a real GLib loop, against the fake
// bluetoothd on a private bus: what the registration helper alone cannot
// show (requests it leaves unanswered, the options a request carries).
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/bluez/bluez_bluetooth.h"

namespace vesk::bluetooth {
namespace {

using ::testing::ElementsAre;

// The control object of the bluetoothd script: methods such as SetPowered, DropName, Read, Write
// and State change its state or act as a phone, and each answers with JSON text.
constexpr const char* kControlName = "io.vesk.Testing.Bluetoothd";
constexpr const char* kControlPath = "/io/vesk/testing/bluetoothd";
constexpr const char* kControlInterface = "io.vesk.Testing.Bluetoothd1";
// The upper bound of every loopUntil wait: 20 × 1,000,000 = 20,000,000 microseconds. A stuck wait
// then fails its assertion instead of hanging the test.
constexpr gint64 kLimitMicroseconds = gint64{20} * G_USEC_PER_SEC;

// The service and its two characteristics that publishAndAdvertise publishes. Dereferencing
// requires each text to parse.
const Uuid kService = *Uuid::fromString("9DA3E540-DF89-4EF5-B9E1-91A973B47F10");
const Uuid kInfo = *Uuid::fromString("9DA3E541-DF89-4EF5-B9E1-91A973B47F10");
const Uuid kRequest = *Uuid::fromString("9DA3E542-DF89-4EF5-B9E1-91A973B47F10");

// The main queue on GLib's default context, as the Linux application runs it.
class LoopApplication : public Application {
 public:
  void setAccessoryPolicy() override {}
  void activate() override {}
  void run() override {}
  void runFor(double) override {}
  void terminate() override { ++terminations; }
  // Even work with no delay goes through a GLib timeout, so it runs from the loop and never inside
  // the caller.
  void async(std::function<void()> work) override { asyncAfter(0, std::move(work)); }
  void asyncAfter(double seconds, std::function<void()> work) override {
    // The heap-held function belongs to the GLib source. The destroy notify deletes it once
    // G_SOURCE_REMOVE ends the source after its first run.
    auto* owned = new std::function<void()>(std::move(work));
    // Seconds become whole milliseconds by truncation, so 0.0015 becomes 1 ms.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
        [](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  // Monotonic microseconds divided by 1e6 give seconds from an unspecified start.
  double uptime() override { return static_cast<double>(g_get_monotonic_time()) / 1e6; }
  // Terminations are only counted, so a request to terminate never stops the test process.
  int terminations = 0;
};

// Records every callback; answers requests only when told to.
class RecordingDelegate : public PeripheralManagerDelegate {
 public:
  void peripheralManagerDidUpdateState(PeripheralManager& manager) override {
    states.push_back(manager.state());
  }
  void didAddService(PeripheralManager&, const ServiceDescription&,
                     const std::optional<PlatformError>& error) override {
    serviceAdded.push_back(error);
  }
  void didStartAdvertising(PeripheralManager&, const std::optional<PlatformError>& error) override {
    advertisingStarted.push_back(error);
  }
  void didReceiveWriteRequests(PeripheralManager& manager,
                               std::vector<AttRequest>& requests) override {
    // Only the first request of a batch is recorded and answered.
    requestsSeen.push_back(requests.front());
    // With `answer` false the request is left unanswered, which lets a test see what the backend
    // replies on its own.
    if (answer) manager.respond(requests.front(), AttResult::success);
  }
  void didReceiveReadRequest(PeripheralManager& manager, AttRequest& request) override {
    requestsSeen.push_back(request);
    if (!answer) return;
    // Serves this ten-character text from the request's offset. The offset is clamped to its
    // length, so offset 4 yields the six bytes from '4' on, and offset 12 yields none.
    const std::string_view name = "0123456789";
    const std::string_view tail = name.substr(std::min<std::size_t>(request.offset, name.size()));
    request.value = std::vector<std::uint8_t>(tail.begin(), tail.end());
    manager.respond(request, AttResult::success);
  }

  bool answer = true;
  std::vector<ManagerState> states;
  std::vector<std::optional<PlatformError>> serviceAdded;
  std::vector<std::optional<PlatformError>> advertisingStarted;
  std::vector<AttRequest> requestsSeen;
};

class BluezBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each run gets its own directory for the bus socket.
    directory_ = g_dir_make_tmp("vesk-bluez-XXXXXX", nullptr);
    ASSERT_NE(directory_, nullptr);
    address_ = std::string("unix:path=") + directory_ + "/bus";
    std::string config = std::string(VESK_TESTING_DIR) + "/private_bus.conf";
    std::string configArg = "--config-file=" + config;
    std::string addressArg = "--address=" + address_;
    // The bus counts as started once its printed address, which begins with "unix:", appears as
    // its first output line.
    bus_ =
        spawn({"dbus-daemon", "--nofork", configArg.c_str(), addressArg.c_str(), "--print-address"},
              "unix:");
    ASSERT_NE(bus_, nullptr);
    // Pointing the system bus address at the private bus makes the backend connect there. It is
    // set before the script is spawned so the script inherits it too.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    std::string fake = std::string(VESK_TESTING_DIR) + "/fake_bluetoothd.py";
    // Waiting for the readiness line means the script is serving before any test step talks to it.
    bluetoothd_ = spawn({"/usr/bin/python3", fake.c_str(), "serve"}, "fake bluetoothd ready");
    ASSERT_NE(bluetoothd_, nullptr);
    // The test's own connection for control calls, separate from the one the backend opens.
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(control_, nullptr);
  }

  void TearDown() override {
    // The manager goes first, while the bus and bluetoothd still run, so the unregistering in its
    // destructor happens before they are killed.
    manager.reset();
    if (control_ != nullptr) g_object_unref(control_);
    // The bluetoothd script is stopped before the bus it is connected to.
    for (GSubprocess* process : {bluetoothd_, bus_}) {
      if (process == nullptr) continue;
      g_subprocess_force_exit(process);
      g_subprocess_wait(process, nullptr, nullptr);
      g_object_unref(process);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (directory_ != nullptr) {
      std::string socket = std::string(directory_) + "/bus";
      // The socket file is removed first because g_rmdir removes only an empty directory.
      g_remove(socket.c_str());
      g_rmdir(directory_);
      g_free(directory_);
    }
  }

  // Starts a process and waits until it prints a line beginning with `ready`.
  static GSubprocess* spawn(std::vector<const char*> argv, const std::string& ready) {
    // GLib expects a null-terminated argv.
    argv.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    // The bus and the fake die with this test, even when it crashes or is killed.
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    if (process == nullptr) return nullptr;
    // Only the first stdout line is read, and reading blocks until it arrives or the pipe closes.
    // A null line, meaning the child ended, or a different line counts as a failed start, and the
    // child is killed.
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
    gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    bool started = line != nullptr && std::string(line).starts_with(ready);
    g_free(line);
    g_object_unref(lines);
    if (!started) {
      g_subprocess_force_exit(process);
      g_object_unref(process);
      return nullptr;
    }
    return process;
  }

  // Serves the main context for `seconds`.
  static void loopFor(double seconds) {
    // loopUntil's own 20-second limit still applies, so a longer loopFor returns early. Its result
    // is ignored here.
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    loopUntil([end] { return g_get_monotonic_time() >= end; });
  }

  // Serves the main context until `done` holds; false when that takes too long.
  static bool loopUntil(const std::function<bool()>& done) {
    gint64 deadline = g_get_monotonic_time() + kLimitMicroseconds;
    while (!done()) {
      if (g_get_monotonic_time() > deadline) return false;
      // A non-blocking iteration plus a 1 ms sleep dispatches whatever is ready and checks `done`
      // about every millisecond.
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }

  void startManager() {
    // The delegate must see no state during construction; the first state may only come from the
    // loop.
    bluetooth_ = makeBluezBluetoothSystem(application);
    manager = bluetooth_->makePeripheralManager(delegate);
    EXPECT_TRUE(delegate.states.empty()) << "no update from inside the constructor";
    ASSERT_TRUE(loopUntil([&] { return !delegate.states.empty(); }));
  }

  void publishAndAdvertise() {
    // One readable characteristic, kInfo, and one writeable one, kRequest, under kService.
    ServiceDescription service{kService,
                               true,
                               {{kInfo, kPropertyRead, kPermissionReadable},
                                {kRequest, kPropertyWrite, kPermissionWriteable}}};
    manager->addService(service);
    ASSERT_TRUE(loopUntil([&] { return !delegate.serviceAdded.empty(); }));
    // A failed publication ends the test with the backend's description of the error.
    if (const std::optional<PlatformError>& error = delegate.serviceAdded[0]) {
      FAIL() << error->description;
    }
    manager->startAdvertising({{kService}, "Test"});
    ASSERT_TRUE(loopUntil([&] { return !delegate.advertisingStarted.empty(); }));
    ASSERT_FALSE(delegate.advertisingStarted[0].has_value());
  }

  // Makes the script read `characteristic` at `offset` as phone number `phone`. The tests check
  // that equal phone numbers map to one central.
  nlohmann::json phoneRead(std::uint32_t phone, const Uuid& characteristic, std::uint16_t offset) {
    return control("Read",
                   g_variant_new("(usq)", phone, characteristic.toString().c_str(), offset));
  }

  LoopApplication application;
  RecordingDelegate delegate;
  std::unique_ptr<PeripheralManager> manager;

 public:
  // A control of the fake, answered while this process keeps serving bluetoothd's calls.
  nlohmann::json control(const char* method, GVariant* parameters) {
    // `call` lives on this stack frame and the reply callback writes into it, which relies on
    // control waiting below until `done`.
    struct Call {
      bool done = false;
      std::string answer;
    } call;
    g_dbus_connection_call(
        control_, kControlName, kControlPath, kControlInterface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // A reply that is not exactly one string leaves `answer` empty, as an error does. That
          // comes back as a null JSON value.
          if (reply != nullptr && g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
            const gchar* text = nullptr;
            g_variant_get(reply, "(&s)", &text);
            c->answer = text;
          }
          if (reply != nullptr) g_variant_unref(reply);
          if (error != nullptr) g_error_free(error);
          c->done = true;
        },
        &call);
    EXPECT_TRUE(loopUntil([&] { return call.done; })) << method;
    return call.answer.empty() ? nlohmann::json() : nlohmann::json::parse(call.answer);
  }

 private:
  gchar* directory_ = nullptr;
  std::string address_;
  GSubprocess* bus_ = nullptr;
  GSubprocess* bluetoothd_ = nullptr;
  GDBusConnection* control_ = nullptr;
  std::unique_ptr<BluetoothSystem> bluetooth_;
};

// Each power change must add exactly one state, so the test waits for one state first, then two
// after off, then three after on.
TEST_F(BluezBackend, FollowsTheAdaptersPower) {
  startManager();
  control("SetPowered", g_variant_new("(b)", FALSE));
  ASSERT_TRUE(loopUntil([&] { return delegate.states.size() == 2; }));
  control("SetPowered", g_variant_new("(b)", TRUE));
  ASSERT_TRUE(loopUntil([&] { return delegate.states.size() == 3; }));
  EXPECT_THAT(delegate.states, ElementsAre(ManagerState::poweredOn, ManagerState::poweredOff,
                                           ManagerState::poweredOn));
}

TEST_F(BluezBackend, BluetoothdLeavingIsAResetAndItsReturnIsFollowed) {
  startManager();
  publishAndAdvertise();
  // The script gives up its bus name, which the manager reports as resetting. Taking the name
  // again brings back poweredOn.
  control("DropName", nullptr);
  ASSERT_TRUE(loopUntil([&] { return delegate.states.size() == 2; }));
  control("TakeName", nullptr);
  ASSERT_TRUE(loopUntil([&] { return delegate.states.size() == 3; }));
  EXPECT_THAT(delegate.states, ElementsAre(ManagerState::poweredOn, ManagerState::resetting,
                                           ManagerState::poweredOn));
  // The reset dropped our registrations; the service can be published again.
  delegate.serviceAdded.clear();
  delegate.advertisingStarted.clear();
  publishAndAdvertise();
}

TEST_F(BluezBackend, RequestsCarryTheOffsetAndOneCentralPerDevice) {
  startManager();
  publishAndAdvertise();
  // Phone 1 reads kInfo from offset 4, which tests the offset option.
  auto first = phoneRead(1, kInfo, 4);
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"], "NDU2Nzg5");  // "456789": the delegate's bytes from offset 4
  phoneRead(1, kInfo, 0);
  phoneRead(2, kInfo, 0);
  ASSERT_EQ(delegate.requestsSeen.size(), 3u);
  EXPECT_EQ(delegate.requestsSeen[0].offset, 4);
  EXPECT_EQ(delegate.requestsSeen[1].offset, 0) << "no offset option means 0";
  EXPECT_EQ(delegate.requestsSeen[0].characteristic, kInfo);
  // The same phone must map to the same central, a different phone to a different one, and no
  // central may be the nil Uuid.
  EXPECT_EQ(delegate.requestsSeen[0].central, delegate.requestsSeen[1].central);
  EXPECT_NE(delegate.requestsSeen[0].central, delegate.requestsSeen[2].central);
  EXPECT_NE(delegate.requestsSeen[0].central, Uuid());

  // Phone 1 writes the three bytes "abc" to kRequest at offset 0.
  auto written = control(
      "Write", g_variant_new("(us@ayq)", 1u, kRequest.toString().c_str(),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "abc", 3, 1), 0));
  EXPECT_EQ(written["ok"], true) << written.dump();
  ASSERT_EQ(delegate.requestsSeen.size(), 4u);
  EXPECT_EQ(delegate.requestsSeen[3].characteristic, kRequest);
  EXPECT_EQ(delegate.requestsSeen[3].value, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST_F(BluezBackend, ARequestTheDelegateLeavesUnansweredStillGetsAReply) {
  startManager();
  publishAndAdvertise();
  delegate.answer = false;
  auto read = phoneRead(1, kInfo, 0);
  // The delegate gave no answer, so the backend itself must reply with Failed rather than leave
  // the phone waiting.
  EXPECT_EQ(read["error"], "org.bluez.Error.Failed") << read.dump();
  auto written =
      control("Write", g_variant_new("(us@ayq)", 1u, kRequest.toString().c_str(),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "x", 1, 1), 0));
  EXPECT_EQ(written["error"], "org.bluez.Error.Failed") << written.dump();
}

TEST_F(BluezBackend, StoppingAndRemovingUndoTheRegistrations) {
  startManager();
  publishAndAdvertise();
  manager->stopAdvertising();
  manager->removeAllServices();
  nlohmann::json state;
  // Unregistering is asynchronous, so the State control call is polled until the script lists no
  // advertisements and no applications.
  ASSERT_TRUE(loopUntil([&] {
    state = control("State", nullptr);
    return state["advertisements"].empty() && state["applications"].empty();
  })) << state.dump();
}

// bluetoothd stopping normally powers the adapter off and removes it before
// it leaves the bus, which can take more than a second: the manager waits a
// moment before it believes a power-off or a removal, and a stop, which the
// manager object's interfaces going announce, is reported as a restart only.
struct Loss {
  const char* name;
  // Triggers the loss through the fixture's control calls.
  std::function<void(BluezBackend&)> happen;
  // The exact sequence of states the delegate must have seen 1.5 seconds later.
  std::vector<ManagerState> states;
};

// googletest prints a parameter with this function, so failures show the row's name instead of raw
// bytes.
void PrintTo(const Loss& loss, std::ostream* out) {
  *out << loss.name;
}

class BluezBackendLosses : public BluezBackend, public ::testing::WithParamInterface<Loss> {};

TEST_P(BluezBackendLosses, AreReportedOnceBluetoothdHadTheChanceToLeave) {
  startManager();
  publishAndAdvertise();
  // The loss is triggered only after publishing and advertising, so registrations exist when it
  // happens.
  GetParam().happen(*this);
  // Long enough for the grace, the stop's delay and any report after them.
  loopFor(1.5);
  EXPECT_EQ(delegate.states, GetParam().states);
}

INSTANTIATE_TEST_SUITE_P(
    Bluetoothd, BluezBackendLosses,
    ::testing::Values(
        Loss{"PowerOff",
             [](BluezBackend& fixture) {
               fixture.control("SetPowered", g_variant_new("(b)", FALSE));
             },
             {ManagerState::poweredOn, ManagerState::poweredOff}},
        Loss{"PowerBlipShorterThanTheGrace",
             [](BluezBackend& fixture) {
               // The two calls follow each other at once, so the power is back within the grace,
               // and no poweredOff may be reported.
               fixture.control("SetPowered", g_variant_new("(b)", FALSE));
               fixture.control("SetPowered", g_variant_new("(b)", TRUE));
             },
             {ManagerState::poweredOn}},
        Loss{"AdapterRemoved",
             [](BluezBackend& fixture) { fixture.control("RemoveAdapter", nullptr); },
             {ManagerState::poweredOn, ManagerState::unsupported}},
        Loss{"NormalStop",
             [](BluezBackend& fixture) { fixture.control("Stop", g_variant_new("(u)", 100)); },
             {ManagerState::poweredOn, ManagerState::resetting}},
        Loss{"NormalStopSlowerThanTheGrace",
             [](BluezBackend& fixture) { fixture.control("Stop", g_variant_new("(u)", 1200)); },
             {ManagerState::poweredOn, ManagerState::resetting}},
        Loss{"Killed",
             [](BluezBackend& fixture) { fixture.control("DropName", nullptr); },
             {ManagerState::poweredOn, ManagerState::resetting}}),
    [](const ::testing::TestParamInfo<Loss>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesk::bluetooth
