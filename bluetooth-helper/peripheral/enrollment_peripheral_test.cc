/*
 * Exercises EnrollmentPeripheral against a fake application and a fake Bluetooth system. Each test
 * builds the peripheral with a code source fixed at 4711, lets the fake main queue run so the
 * first state update publishes the service and advertises, then plays centrals by writing Request
 * JSON and reading the response characteristic through the fake manager. Every emitted event is
 * captured as a Line, so tests compare the whole sequence of events rather than single calls. The
 * completion delay and the expiry are checked by advancing the fake clock. Loops that need
 * independent runs build their own application and system per iteration instead of using the
 * fixture's.
 */
#include "peripheral/enrollment_peripheral.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_application.h"
#include "platform/fake/fake_peripheral_manager.h"
#include "test-support/has_value.h"

namespace vesk::bluetooth {
namespace {

namespace BE = BluetoothEnrollment;

// One emitted event as the sink saw it; the defaulted equality lets whole vectors of lines be
// compared with EXPECT_EQ.
struct Line {
  std::string event;
  std::string message;
  std::optional<std::string> code;
  friend bool operator==(const Line&, const Line&) = default;
};

// Used by gtest to print a line when a comparison fails; a missing code prints as a dash.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << line.event << " / " << line.message << " / " << line.code.value_or("-");
}

// The three characteristic identifiers that the tests address their reads and writes to.
const Uuid kInfo = BE::uuidOf(BE::info);
const Uuid kRequest = BE::uuidOf(BE::request);
const Uuid kResponse = BE::uuidOf(BE::response);

// Only the last byte varies, so centralNumber(1) and centralNumber(2) are two different phones to
// the peripheral.
Uuid centralNumber(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0xAB;
  bytes[15] = n;
  return Uuid(bytes);
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A missing value reads as the empty string, which phoneFetches takes as the end of a page
// document.
std::string textOf(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Starts from kSetupLinkPrefix and pads with letters cycling a to z by byte index, then truncates,
// so the result is exactly `size` bytes long; below the prefix length the prefix itself is cut.
std::string setupLink(std::size_t size) {
  std::string link(kSetupLinkPrefix);
  while (link.size() < size) link.push_back(static_cast<char>('a' + link.size() % 26));
  link.resize(size);
  return link;
}

// The code source returns 4711, which the ready line shows formatted to six digits.
const Line kReady{"ready", "Waiting for your iPhone…", "004711"};

class EnrollmentPeripheralTest : public testing::Test {
 protected:
  // Builds the peripheral for `link` with the code 4711.
  void startRegistration(std::string link = setupLink(60), std::string name = "Studio Mac") {
    auto made = EnrollmentPeripheral::make(
        Configuration{std::move(name), std::move(link), std::nullopt}, bluetooth, application,
        [this](std::string_view event, std::string_view message,
               std::optional<std::string_view> code) {
          lines.push_back({std::string(event), std::string(message),
                           code ? std::optional<std::string>(*code) : std::nullopt});
        },
        [] { return 4711u; });
    // An ASSERT in this helper only returns from the helper, leaving `peripheral` null for the
    // test that called it.
    ASSERT_TRUE(made.has_value());
    peripheral = *made;
  }

  // Runs the callbacks up to "ready".
  void advertise() {
    startRegistration();
    // The first state update is queued on the main queue, so nothing is published until the fake
    // queue runs.
    application.runUntilIdle();
    ASSERT_EQ(lines, std::vector<Line>{kReady});
  }

  FakePeripheralManager& manager() { return *bluetooth.manager(); }

  // The peripheral's answer to a central's request. A request left
  // unanswered would hold the central until its own timeout: the test fails.
  using Response = FakePeripheralManager::Response;
  static Response answered(std::optional<Response> response) {
    if (response) return *response;
    ADD_FAILURE() << "the request was left unanswered";
    // A default response is returned after recording the failure, so the caller's own comparisons
    // still run.
    return {};
  }
  Response writeRequest(const Uuid& central, const BE::Request& request) {
    return answered(writeTo(manager(), central, request));
  }
  Response read(const Uuid& central, const Uuid& characteristic, std::int64_t offset = 0) {
    return answered(manager().read(central, characteristic, offset));
  }
  // Static and taking the manager explicitly, so loops that build their own FakeBluetoothSystem
  // can use it too.
  static std::optional<FakePeripheralManager::Response> writeTo(FakePeripheralManager& target,
                                                                const Uuid& central,
                                                                const BE::Request& request) {
    return target.write(central, kRequest, bytesOf(request.toJson()));
  }

  // A phone that enters `code` and pages through the link with an Assembly,
  // reading every page document in parts of `readChunk` bytes.
  struct PhoneResult {
    BE::Bytes link;
    bool completedWrite = false;
  };
  // Each round writes a Request for the next offset, reads the page document in parts until an
  // empty read, decodes it and appends it; once the assembly is whole it sends the completion
  // write. Any refusal or undecodable page returns early with an empty link and completedWrite
  // false.
  static PhoneResult phoneFetches(FakePeripheralManager& target, const Uuid& central,
                                  const std::string& code, std::size_t readChunk = 22) {
    PhoneResult result;
    BE::Assembly assembly;
    std::int64_t offset = 0;
    for (;;) {
      auto written = writeTo(target, central, BE::Request(code, offset));
      if (!written || written->result != AttResult::success) return result;
      std::string document;
      for (;;) {
        // Each read continues at the length gathered so far, the way a long read does.
        auto part = target.read(central, kResponse, static_cast<std::int64_t>(document.size()));
        if (!part || part->result != AttResult::success) return result;
        // Keeping only readChunk bytes stands for a small attribute payload: with the default 22,
        // a 50-byte page takes reads at 0, 22 and 44, then an empty one at 50.
        std::string text = textOf(part->value).substr(0, readChunk);
        if (text.empty()) break;
        document += text;
      }
      auto page = BE::Page::fromJson(document);
      if (!page) return result;
      // No value ends the fetch without a link; true means the assembly holds the whole link.
      auto done = assembly.append(*page);
      if (!done) return result;
      if (*done) break;
      // The next request asks for the page starting pageSize bytes further on.
      offset += BE::pageSize;
    }
    result.link = assembly.data;
    // The completion write carries the received length as its offset with complete set.
    auto completion = writeTo(
        target, central, BE::Request(code, static_cast<std::int64_t>(assembly.data.size()), true));
    result.completedWrite = completion && completion->result == AttResult::success;
    return result;
  }

  FakeApplication application;
  FakeBluetoothSystem bluetooth{application};
  std::shared_ptr<EnrollmentPeripheral> peripheral;
  std::vector<Line> lines;
};

TEST_F(EnrollmentPeripheralTest, PublishesTheServiceAndAdvertisesAfterPowerOn) {
  startRegistration(setupLink(60), std::string(50, 'N'));
  EXPECT_TRUE(manager().calls().empty());  // the first state update comes from the main queue
  application.runUntilIdle();

  // After power-on there is one primary service with its characteristics in info, request,
  // response order.
  ASSERT_EQ(manager().services().size(), 1u);
  const ServiceDescription& service = manager().services()[0];
  EXPECT_EQ(service.type.toString(), BE::service);
  EXPECT_TRUE(service.primary);
  ASSERT_EQ(service.characteristics.size(), 3u);
  EXPECT_EQ(service.characteristics[0].type, kInfo);
  EXPECT_EQ(service.characteristics[0].properties, 0x02);
  EXPECT_EQ(service.characteristics[0].permissions, 0x01);
  EXPECT_EQ(service.characteristics[1].type, kRequest);
  EXPECT_EQ(service.characteristics[1].properties, 0x08);
  EXPECT_EQ(service.characteristics[1].permissions, 0x0A);
  EXPECT_EQ(service.characteristics[2].type, kResponse);
  EXPECT_EQ(service.characteristics[2].properties, 0x02);
  EXPECT_EQ(service.characteristics[2].permissions, 0x05);

  ASSERT_EQ(manager().advertisements().size(), 1u);
  EXPECT_EQ(manager().advertisements()[0].serviceUuids, std::vector<Uuid>{service.type});
  // The 50-character name is advertised cut to kAdvertisedNameCharacters, 40.
  EXPECT_EQ(manager().advertisements()[0].localName, std::string(40, 'N'));
  EXPECT_EQ(lines, std::vector<Line>{kReady});
  EXPECT_FALSE(application.terminated());
}

TEST_F(EnrollmentPeripheralTest, EnrollsAPhoneAndCompletesOneSecondAfterTheLastWrite) {
  // Lengths from a single byte up to 16384; the last test shows that 16385 is refused. Lengths
  // below the prefix use a plain run of 'v's, since setupLink would cut its prefix.
  for (std::size_t size : {1u, 19u, 192u, 193u, 16384u}) {
    SCOPED_TRACE(size);
    // A fresh application and system per size keep one run's timers out of the next.
    FakeApplication app;
    FakeBluetoothSystem system(app);
    std::vector<Line> seen;
    const std::string link =
        size < kSetupLinkPrefix.size() ? std::string(size, 'v') : setupLink(size);
    auto made = EnrollmentPeripheral::make(
        Configuration{"Mac", link, std::nullopt}, system, app,
        [&seen](std::string_view event, std::string_view message,
                std::optional<std::string_view> code) {
          seen.push_back({std::string(event), std::string(message),
                          code ? std::optional<std::string>(*code) : std::nullopt});
        },
        [] { return 4711u; });
    ASSERT_TRUE(made.has_value());
    app.runUntilIdle();
    ASSERT_EQ(seen, std::vector<Line>{kReady});

    // The phone enters the code shown on the ready line, as a user would.
    PhoneResult phone =
        phoneFetches(*system.manager(), centralNumber(1), seen[0].code.value_or(""));

    EXPECT_EQ(std::string(phone.link.begin(), phone.link.end()), link);
    EXPECT_TRUE(phone.completedWrite);
    // The completion write stops advertising at once, while the complete line waits for the delay.
    EXPECT_FALSE(system.manager()->advertising());
    EXPECT_EQ(system.manager()->calls().back(), "stopAdvertising");
    // 0.999 s leaves the event pending; the next 0.001 s reaches kCompletionDelay of 1.0 and fires
    // it.
    app.advance(0.999);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(app.terminated());
    app.advance(0.001);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Line{"complete",
                             "Connection details sent. Your iPhone will verify this Mac over "
                             "Tailscale.",
                             std::nullopt}));
    EXPECT_EQ(app.terminateCalls(), 1);
    // Removing the services is the last platform call of the end.
    EXPECT_EQ(system.manager()->calls().back(), "removeAllServices");
    // The expiry timer later finds the registration ended.
    app.advance(200);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(app.terminateCalls(), 1);
  }
}

TEST_F(EnrollmentPeripheralTest, MalformedWritesAreRefusedWithoutCountingAsWrongCodes) {
  advertise();
  const Uuid phone = centralNumber(1);
  const std::string good = BE::Request("004711", 0).toJson();
  struct Row {
    const char* name;
    std::vector<AttRequest> batch;
  };
  // A valid request padded to 129 bytes, one past kMaximumRequestBytes, so that only its length is
  // wrong: the prefix, then 'x's, then the closing quote and brace, which are the 2 subtracted.
  std::string padded = R"({"code":"000000","offset":0,"complete":false,"pad":")";
  padded += std::string(129 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 129u);
  const Row rows[] = {
      {"129 bytes", {AttRequest{0, kRequest, phone, 0, bytesOf(padded)}}},
      {"offset 1", {AttRequest{0, kRequest, phone, 1, bytesOf(good)}}},
      {"batch of two",
       {AttRequest{0, kRequest, phone, 0, bytesOf(good)},
        AttRequest{0, kRequest, phone, 0, bytesOf(good)}}},
      {"wrong characteristic", {AttRequest{0, kResponse, phone, 0, bytesOf(good)}}},
      {"no value", {AttRequest{0, kRequest, phone, 0, std::nullopt}}},
      {"missing complete",
       {AttRequest{0, kRequest, phone, 0, bytesOf(R"({"code":"000000","offset":0})")}}},
      {"not JSON", {AttRequest{0, kRequest, phone, 0, bytesOf("hello")}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every malformed batch gets invalidAttributeValueLength, and none of them counts toward the
    // wrong-code limit.
    EXPECT_EQ(answered(manager().writeBatch(row.batch)).result,
              AttResult::invalidAttributeValueLength);
    EXPECT_EQ(peripheral->session().failures(), 0);
  }
  // No write was accepted, so the response has no owner and is refused.
  EXPECT_EQ(read(phone, kResponse).result, AttResult::insufficientAuthorization);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(EnrollmentPeripheralTest, FifthWrongCodeEndsTheRegistration) {
  advertise();
  // Four wrong codes from four different centrals: the limit counts across the registration, not
  // per phone.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(
        writeRequest(centralNumber(static_cast<std::uint8_t>(i)), BE::Request("000000", 0)).result,
        AttResult::insufficientAuthorization);
  }
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_FALSE(application.terminated());
  // The fifth wrong code, from yet another central, still gets its refusal, and then the error
  // line ends the run.
  EXPECT_EQ(writeRequest(centralNumber(9), BE::Request("000000", 0)).result,
            AttResult::insufficientAuthorization);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            (Line{"error", "Too many incorrect codes. Start a new registration.", std::nullopt}));
  EXPECT_EQ(application.terminateCalls(), 1);
  const std::vector<std::string> tail(manager().calls().end() - 2, manager().calls().end());
  EXPECT_EQ(tail, (std::vector<std::string>{"stopAdvertising", "removeAllServices"}));
}

TEST_F(EnrollmentPeripheralTest, ServesTheResponseOnlyToTheLastAcceptedWriter) {
  advertise();
  const Uuid phone = centralNumber(1);
  const Uuid other = centralNumber(2);
  EXPECT_EQ(read(phone, kResponse).result, AttResult::insufficientAuthorization)
      << "before any page";
  ASSERT_EQ(writeRequest(phone, BE::Request("004711", 0)).result, AttResult::success);
  const std::string page = textOf(read(phone, kResponse).value);
  const std::optional<BE::Page> decoded = BE::Page::fromJson(page);
  ASSERT_HAS_VALUE(decoded);
  EXPECT_EQ(decoded->offset, 0);

  // Once one phone's write was accepted, another central is refused both the read and the write,
  // even with the right code.
  EXPECT_EQ(read(other, kResponse).result, AttResult::insufficientAuthorization);
  EXPECT_EQ(writeRequest(other, BE::Request("004711", 0)).result,
            AttResult::insufficientAuthorization);
  // A refused write of the owner keeps the last page.
  EXPECT_EQ(writeRequest(phone, BE::Request("004711", 100)).result,
            AttResult::insufficientAuthorization);
  auto again = read(phone, kResponse);
  EXPECT_EQ(again.result, AttResult::success);
  EXPECT_EQ(textOf(again.value), page);

  // A read at exactly the page length is an empty success, which is how a reader finds the end;
  // one byte past it is invalidOffset.
  auto atEnd = read(phone, kResponse, static_cast<std::int64_t>(page.size()));
  EXPECT_EQ(atEnd.result, AttResult::success);
  EXPECT_EQ(textOf(atEnd.value), "");
  EXPECT_EQ(read(phone, kResponse, static_cast<std::int64_t>(page.size()) + 1).result,
            AttResult::invalidOffset);
  // Only the three characteristics of the service are served.
  EXPECT_EQ(read(phone, kRequest).result, AttResult::insufficientAuthorization);

  // The completion offset is the full link length, 60 bytes from setupLink(60).
  const std::int64_t length = static_cast<std::int64_t>(setupLink(60).size());
  ASSERT_EQ(writeRequest(phone, BE::Request("004711", length, true)).result, AttResult::success);
  EXPECT_EQ(read(phone, kResponse).result, AttResult::insufficientAuthorization)
      << "after completion";
}

TEST_F(EnrollmentPeripheralTest, InfoServesTheNameCutByCharacters) {
  // 100 characters, each "e" with a combining acute accent: three bytes apiece.
  std::string name;
  for (int i = 0; i < 100; ++i) name += "e\xcc\x81";
  startRegistration(setupLink(60), name);
  application.runUntilIdle();
  // The cut to kNameCharacters counts characters, not bytes: 80 characters of three bytes each
  // give 240 bytes.
  const std::string expected = name.substr(0, std::size_t{80} * 3);
  auto whole = read(centralNumber(5), kInfo);
  EXPECT_EQ(whole.result, AttResult::success);
  EXPECT_EQ(textOf(whole.value), expected);
  EXPECT_EQ(manager().advertisements()[0].localName, name.substr(0, std::size_t{40} * 3));
  // A read at 230 serves the last 10 of those 240 bytes.
  auto tail = read(centralNumber(5), kInfo, 230);
  EXPECT_EQ(textOf(tail.value), expected.substr(230));
  auto atEnd = read(centralNumber(5), kInfo, 240);
  EXPECT_EQ(atEnd.result, AttResult::success);
  EXPECT_EQ(textOf(atEnd.value), "");
  // 241 lies past the end, while 240 gave an empty success.
  EXPECT_EQ(read(centralNumber(5), kInfo, 241).result, AttResult::invalidOffset);
}

TEST_F(EnrollmentPeripheralTest, NameCutsKeepIndicConjunctsWhole) {
  const std::string conjunct = "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7";  // KA VIRAMA SSA
  // 39 letters and a conjunct make 40 characters, so the advertised cut ends right after the first
  // conjunct and info's cut of 80 ends after the second, dropping the trailing z.
  const std::string served = std::string(39, 'a') + conjunct + std::string(39, 'b') + conjunct;
  startRegistration(setupLink(60), served + "z");
  application.runUntilIdle();
  EXPECT_EQ(textOf(read(centralNumber(5), kInfo).value), served);
  EXPECT_EQ(manager().advertisements()[0].localName, std::string(39, 'a') + conjunct);
}

// The advertised name travels as a D-Bus string, which ends at a NUL; the
// name served on `info` ends there too, so a phone sees one name.
TEST_F(EnrollmentPeripheralTest, NameEndsAtItsFirstNul) {
  startRegistration(setupLink(60), std::string("Studio\0Mac", 10));
  application.runUntilIdle();
  EXPECT_EQ(textOf(read(centralNumber(5), kInfo).value), "Studio");
  EXPECT_EQ(manager().advertisements()[0].localName, "Studio");
}

TEST_F(EnrollmentPeripheralTest, ExpiryInsideTheCompletionSecondGivesOnlyExpired) {
  advertise();
  // 119.5 s in, half a second before the two-minute expiry, so the completion delay would end
  // after it.
  application.advance(119.5);
  const Uuid phone = centralNumber(1);
  ASSERT_EQ(writeRequest(phone, BE::Request("004711", 0)).result, AttResult::success);
  ASSERT_EQ(writeRequest(phone, BE::Request("004711", 60, true)).result, AttResult::success);
  // Expiry at 120 s comes before completion at 120.5 s, so only the expired line appears and
  // terminate runs once.
  application.advance(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (Line{"expired", "Registration expired. Start Bluetooth registration again.",
                            std::nullopt}));
  EXPECT_EQ(application.terminateCalls(), 1);
}

TEST_F(EnrollmentPeripheralTest, ExpiresAfterTwoMinutesWithoutAPhone) {
  advertise();
  application.advance(119.999);
  EXPECT_EQ(lines.size(), 1u);
  // The expiry fires at exactly 120 s of the fake clock, not a moment before.
  application.advance(0.001);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].event, "expired");
  // Ending stops advertising and unpublishes the service.
  EXPECT_FALSE(manager().advertising());
  EXPECT_FALSE(manager().published());
}

TEST_F(EnrollmentPeripheralTest, EachManagerStateLeadsToItsLine) {
  struct Row {
    const char* name{};
    ManagerState state{};
    std::optional<std::string> message;  // nothing: the registration goes on
  };
  // Only unknown lets the registration go on; a value with no name falls to the generic message.
  const Row rows[] = {
      {"unknown", ManagerState::unknown, std::nullopt},
      {"resetting", ManagerState::resetting, "Bluetooth restarted. Start registration again."},
      {"unsupported", ManagerState::unsupported,
       "Bluetooth registration is unavailable on this Mac."},
      {"unauthorized", ManagerState::unauthorized,
       "Allow Vesk in System Settings > Privacy & Security > Bluetooth."},
      {"powered off", ManagerState::poweredOff, "Turn on Bluetooth on this Mac, then try again."},
      {"unnamed value", static_cast<ManagerState>(9), "Bluetooth is unavailable. Try again."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each state is tried as the first update and again after ready, and both paths must end
    // alike.
    for (bool whileAdvertising : {false, true}) {
      SCOPED_TRACE(whileAdvertising ? "while advertising" : "first update");
      FakeApplication app;
      FakeBluetoothSystem system(app);
      std::vector<Line> seen;
      // Only the first-update case sets the initial state; otherwise the system starts as in the
      // other tests and reaches ready first.
      if (!whileAdvertising) system.setInitialState(row.state);
      auto made = EnrollmentPeripheral::make(
          Configuration{"Mac", setupLink(40), std::nullopt}, system, app,
          [&seen](std::string_view event, std::string_view message,
                  std::optional<std::string_view>) {
            seen.push_back({std::string(event), std::string(message), std::nullopt});
          });
      ASSERT_TRUE(made.has_value());
      app.runUntilIdle();
      if (whileAdvertising) {
        ASSERT_EQ(seen.size(), 1u);
        system.manager()->updateState(row.state);
      }
      const std::size_t before = whileAdvertising ? 1 : 0;
      if (const std::optional<std::string>& message = row.message) {
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back(), (Line{"error", *message, std::nullopt}));
        EXPECT_EQ(app.terminateCalls(), 1);
      } else {
        EXPECT_EQ(seen.size(), before);
        EXPECT_FALSE(app.terminated());
      }
    }
  }
}

TEST_F(EnrollmentPeripheralTest, PlatformRefusalsEndWithTheirLines) {
  for (bool failService : {true, false}) {
    SCOPED_TRACE(failService ? "service" : "advertising");
    FakeApplication app;
    FakeBluetoothSystem system(app);
    std::vector<Line> seen;
    auto made = EnrollmentPeripheral::make(
        Configuration{"Mac", setupLink(40), std::nullopt}, system, app,
        [&seen](std::string_view event, std::string_view message, std::optional<std::string_view>) {
          seen.push_back({std::string(event), std::string(message), std::nullopt});
        });
    ASSERT_TRUE(made.has_value());
    // Exactly one of the two platform steps fails in each round, and the message names which.
    system.manager()->failAddingService(failService);
    system.manager()->failAdvertising(!failService);
    app.runUntilIdle();
    // The failure line is the only one: no ready line is emitted when either step fails.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, failService ? "Could not prepare Bluetooth registration."
                                           : "Could not advertise this Mac over Bluetooth.");
    EXPECT_EQ(app.terminateCalls(), 1);
  }
}

TEST_F(EnrollmentPeripheralTest, ALinkThatCannotBeAPayloadStartsNothing) {
  auto made = EnrollmentPeripheral::make(Configuration{"Mac", setupLink(16385), std::nullopt},
                                         bluetooth, application,
                                         [](auto, auto, auto) { FAIL() << "no line expected"; });
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), BE::Failure::malformed);
  // A refused link creates no manager and queues no work on the main queue.
  EXPECT_EQ(bluetooth.managersMade(), 0);
  EXPECT_EQ(application.pendingWork(), 0u);
}

TEST(PeripheralCode, IsSixDigitsWithLeadingZeros) {
  EXPECT_EQ(formatCode(0), "000000");
  EXPECT_EQ(formatCode(42), "000042");
  EXPECT_EQ(formatCode(999999), "999999");
  // Over 200 samples the system source stays below one million.
  for (int i = 0; i < 200; ++i) EXPECT_LT(secureCode(), 1000000u);
}

}  // namespace
}  // namespace vesk::bluetooth
