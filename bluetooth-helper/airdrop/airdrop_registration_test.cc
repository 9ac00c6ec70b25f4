/*
 * Drives AirDropRegistration against fake application and sharing services and records each report
 * as an (event, message) pair. The fixture's offer() builds a sender on the shared fakes. Tests
 * that need fresh fakes per case build them inside their loops. The checks cover the hand-off to
 * the AirDrop service and the rule of exactly one final event, whatever order the endings arrive
 * in. They also cover the timer's 180-second boundary and weak capture, the two
 * unavailable-service paths, cancel before start, and which links make() accepts.
 */
#include "airdrop/airdrop_registration.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/fake/fake_application.h"
#include "platform/fake/fake_sharing_service.h"

namespace vesk::bluetooth {
namespace {

using Event = std::pair<std::string, std::string>;

// The user-visible messages are written out here rather than taken from the implementation, so
// changing a message means changing it in both places.
const Event kReady{"ready", "Choose your iPhone in AirDrop, then tap Accept on the iPhone."};
const Event kComplete{"complete", "Connection link sent. Vesk will check your Mac on the iPhone."};
const Event kFailed{"error",
                    "Not sent. Keep your iPhone unlocked and allow AirDrop receiving, then try "
                    "again."};
const Event kUnavailable{"error",
                         "AirDrop cannot send this connection link. Use the QR button to connect."};
const Event kExpired{"expired", "Sending stopped. Tap Send Again to try again."};

constexpr const char* kLink = "veskremote://setup?token=abc&host=studio";

class AirDropRegistrationTest : public testing::Test {
 protected:
  // Uses EXPECT_TRUE because ASSERT macros cannot be used in a function that returns a value. A
  // failed make() leaves the test with a null sender.
  std::shared_ptr<AirDropRegistration> offer(std::string_view link = kLink) {
    auto made = AirDropRegistration::make(
        link,
        [this](std::string_view event, std::string_view message) {
          events.emplace_back(std::string(event), std::string(message));
        },
        services, application);
    EXPECT_TRUE(made.has_value());
    return made.value_or(nullptr);
  }

  FakeApplication application;
  FakeSharingServices services;
  std::vector<Event> events;
};

TEST_F(AirDropRegistrationTest, HandsTheLinkToAirDropAndReportsReady) {
  auto sender = offer();
  sender->start();
  FakeSharingService& airDrop = *services.airDrop();
  // The sender looks up the service by this name exactly once.
  EXPECT_EQ(services.lookups(), std::vector<std::string>{"com.apple.share.AirDrop.send"});
  EXPECT_EQ(airDrop.askedToPerform(), std::vector<std::vector<std::string>>{{kLink}});
  EXPECT_EQ(airDrop.performed(), std::vector<std::vector<std::string>>{{kLink}});
  // The sender registered itself as the service's delegate, so the fake's outcome reports will
  // reach it.
  EXPECT_EQ(airDrop.delegate(), sender.get());
  EXPECT_EQ(application.activateCalls(), 1);
  EXPECT_EQ(events, std::vector<Event>{kReady});
  EXPECT_FALSE(application.terminated());
}

TEST_F(AirDropRegistrationTest, ReportsExactlyOneFinalEvent) {
  struct Row {
    const char* name;
    std::function<void(AirDropRegistration&, FakeSharingService&, FakeApplication&)> first;
    Event expected;
  };
  // Each row supplies the ending that arrives first. The loop then fires every other ending, and
  // all of those must be ignored.
  const Row rows[] = {
      {"shared", [](auto&, auto& s, auto&) { s.reportShared(); }, kComplete},
      {"failed", [](auto&, auto& s, auto&) { s.reportFailed(); }, kFailed},
      {"cancelled", [](auto& r, auto&, auto&) { r.cancel(); }, kExpired},
      {"timer", [](auto&, auto&, auto& a) { a.advance(180); }, kExpired},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    // Fresh fakes for each row, so terminate and activate counts and the service's recorded calls
    // start from zero.
    FakeApplication app;
    FakeSharingServices system;
    auto made = AirDropRegistration::make(
        kLink,
        [this](std::string_view event, std::string_view message) {
          events.emplace_back(std::string(event), std::string(message));
        },
        system, app);
    ASSERT_TRUE(made.has_value());
    const std::shared_ptr<AirDropRegistration>& sender = *made;
    sender->start();
    row.first(*sender, *system.airDrop(), app);
    // Everything that arrives afterwards is ignored.
    system.airDrop()->reportShared();
    system.airDrop()->reportFailed();
    sender->cancel();
    // Advancing 400 seconds passes the 180-second timer, so a second "expired" from the timer
    // would show up in the events.
    app.advance(400);
    EXPECT_EQ(events, (std::vector<Event>{kReady, row.expected}));
    // Only the first ending terminates the application; every ignored ending leaves the count at
    // one.
    EXPECT_EQ(app.terminateCalls(), 1);
  }
}

TEST_F(AirDropRegistrationTest, TimerFiresOneHundredEightySecondsAfterTheHandOff) {
  // The clock is moved before start(), so the timeout is measured from the hand-off. With 30
  // seconds already passed it fires at 210, not at 180.
  application.advance(30);
  auto sender = offer();
  sender->start();
  application.advance(179.999);
  EXPECT_EQ(events, std::vector<Event>{kReady});
  application.advance(0.001);
  EXPECT_EQ(events, (std::vector<Event>{kReady, kExpired}));
}

TEST_F(AirDropRegistrationTest, TimerDoesNotKeepTheSenderAlive) {
  {
    auto sender = offer();
    sender->start();
  }
  EXPECT_EQ(services.airDrop()->delegate(), nullptr);
  application.advance(200);
  EXPECT_EQ(events, std::vector<Event>{kReady});
  EXPECT_FALSE(application.terminated());
}

TEST_F(AirDropRegistrationTest, WithoutAUsableServiceReportsOnlyTheError) {
  // false removes the service entirely; true keeps it but makes canPerformWithItems refuse the
  // link.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "cannot send the link" : "no AirDrop");
    events.clear();
    FakeApplication app;
    FakeSharingServices system;
    if (present) {
      system.airDrop()->setCanPerform(false);
    } else {
      system.removeAirDrop();
    }
    auto sender = AirDropRegistration::make(
        kLink, [this](auto event, auto message) { events.emplace_back(event, message); }, system,
        app);
    ASSERT_TRUE(sender.has_value());
    (*sender)->start();
    app.advance(400);
    EXPECT_EQ(events, std::vector<Event>{kUnavailable});
    EXPECT_EQ(app.terminateCalls(), 1);
    // Neither path activates the application, because activation only happens after the service
    // has accepted the items.
    EXPECT_EQ(app.activateCalls(), 0);
    if (present) {
      // Only when the service exists are there calls to inspect; it must not have been asked to
      // perform.
      EXPECT_TRUE(system.airDrop()->performed().empty());
    }
  }
}

TEST_F(AirDropRegistrationTest, CancelBeforeStartEndsWithExpiredAndOffersNothing) {
  auto sender = offer();
  // cancel() marks the sender finished, so the later start() returns before any lookup and reports
  // nothing more.
  sender->cancel();
  sender->start();
  EXPECT_EQ(events, std::vector<Event>{kExpired});
  EXPECT_TRUE(services.lookups().empty());
}

TEST(AirDropLink, AcceptsOnlySetupLinks) {
  // Pads the link to exactly 16384 bytes, the largest length accepted. The next row adds one byte
  // to go over the limit.
  std::string longest = std::string(kLink) + "&pad=";
  longest += std::string(16384 - longest.size(), 'x');
  struct Row {
    const char* name;
    std::string link;
    bool accepted;
  };
  // Only the scheme "veskremote" and host "setup" pass, both case-sensitive. These rows expect
  // refusal for a text that is not a single URI (a raw space, a bad percent escape) and for the
  // empty string.
  const Row rows[] = {
      {"plain", kLink, true},
      {"16384 bytes", longest, true},
      {"16385 bytes", longest + "x", false},
      {"without query", "veskremote://setup", true},
      {"capital scheme", "VESKREMOTE://setup?x=1", false},
      {"other scheme", "https://setup?x=1", false},
      {"other host", "veskremote://setupx?x=1", false},
      {"capital host", "veskremote://Setup?x=1", false},
      {"no host", "veskremote:setup?x=1", false},
      {"not a URL: space", "veskremote://setup?x= 1", false},
      {"not a URL: bad percent escape", "veskremote://setup?x=%zz", false},
      {"empty", "", false},
  };
  FakeApplication application;
  FakeSharingServices services;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool reported = false;
    auto made = AirDropRegistration::make(
        row.link, [&reported](auto, auto) { reported = true; }, services, application);
    EXPECT_EQ(made.has_value(), row.accepted);
    if (!made) {
      EXPECT_EQ(made.error().domain, "VeskRegistration");
      EXPECT_EQ(made.error().code, 1);
    }
    // No link reaches start(), so the callback must never run, whether make() accepts or refuses.
    EXPECT_FALSE(reported);
  }
}

}  // namespace
}  // namespace vesk::bluetooth
