/*
 * Tests the status and authorize permission modes against fake application and Bluetooth system
 * objects, comparing uptime() exactly so that waits are checked to the second. Each test sets the
 * authorization and queues the user's answer and the manager's state updates with asyncAfter
 * before running a mode. It then checks the lines written, how many managers were made (a made
 * manager stands for the prompt), how long the run took, and the terminate and accessory-policy
 * calls. A subclass scripts successive authorization reads to pin down which read a reported word
 * comes from.
 */
#include "permission/permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fake/fake_application.h"
#include "platform/fake/fake_peripheral_manager.h"

namespace vesk::bluetooth {
namespace {

using ::testing::ElementsAre;

class PermissionModes : public ::testing::Test {
 protected:
  // Each line a mode writes is appended to `lines` in order, so ElementsAre checks both the words
  // and how many were written.
  LineWriter writer() {
    return [this](std::string_view text) { lines.emplace_back(text); };
  }

  void runStatus() { runStatusMode(bluetooth, application, writer()); }
  void runAuthorize() { runAuthorizeMode(bluetooth, application, writer()); }

  // The user answers the prompt `seconds` after it appeared; the system then
  // sends the manager a state update.
  void userAnswersAfter(double seconds, Authorization answer) {
    // The manager check covers a mode that never made one, as when authorization was already
    // decided; the answer is set before the update so the update's read sees it.
    application.asyncAfter(seconds, [this, answer] {
      bluetooth.setAuthorization(answer);
      if (auto* manager = bluetooth.manager()) manager->updateState(ManagerState::poweredOn);
    });
  }

  FakeApplication application;
  FakeBluetoothSystem bluetooth{application};
  std::vector<std::string> lines;
};

TEST_F(PermissionModes, StatusWordsForEveryAuthorization) {
  struct Row {
    const char* name;
    Authorization authorization;
    const char* word;
  };
  // The value 7 lies outside the listed authorizations and checks that an unknown value falls back
  // to "denied".
  const Row rows[] = {
      {"never asked", Authorization::notDetermined, "not-determined"},
      {"restricted", Authorization::restricted, "denied"},
      {"refused", Authorization::denied, "denied"},
      {"allowed", Authorization::allowed, "authorized"},
      {"unknown value", static_cast<Authorization>(7), "denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(statusWord(row.authorization), row.word);
  }
}

TEST_F(PermissionModes, StatusReportsWithoutAskingAndEnds) {
  bluetooth.setAuthorization(Authorization::notDetermined);
  runStatus();
  EXPECT_THAT(lines, ElementsAre("not-determined"));
  // Status mode must not create a manager, since that is what prompts the user.
  EXPECT_EQ(bluetooth.managersMade(), 0);
  EXPECT_EQ(application.terminateCalls(), 1);
}

TEST_F(PermissionModes, AuthorizeAnswersAtOnceWhenAlreadyDecided) {
  for (auto [authorization, word] : {std::pair{Authorization::denied, "denied"},
                                     std::pair{Authorization::allowed, "authorized"}}) {
    SCOPED_TRACE(word);
    // Both passes reuse the fixture's objects, so only the lines are reset; the zero counts still
    // hold because neither pass makes a manager or sets the policy.
    lines.clear();
    bluetooth.setAuthorization(authorization);
    double before = application.uptime();
    runAuthorize();
    EXPECT_THAT(lines, ElementsAre(word));
    EXPECT_EQ(bluetooth.managersMade(), 0) << "no prompt";
    EXPECT_EQ(application.uptime(), before) << "no waiting";
    EXPECT_EQ(application.accessoryPolicyCalls(), 0);
  }
}

TEST_F(PermissionModes, AuthorizeReportsTheUsersAnswerAsSoonAsItArrives) {
  for (auto [answer, word] : {std::pair{Authorization::allowed, "authorized"},
                              std::pair{Authorization::denied, "denied"}}) {
    SCOPED_TRACE(word);
    // Fresh objects for each pass, since each pass makes a manager and calls terminate, and the
    // counts below are for one pass.
    FakeApplication app;
    FakeBluetoothSystem system(app);
    std::vector<std::string> written;
    system.setAuthorization(Authorization::notDetermined);
    app.asyncAfter(12.0, [&, given = answer] {
      system.setAuthorization(given);
      system.manager()->updateState(ManagerState::poweredOn);
    });
    double start = app.uptime();
    runAuthorizeMode(system, app, [&](std::string_view text) { written.emplace_back(text); });
    EXPECT_THAT(written, ElementsAre(word));
    // The run ends when the answer arrives at 12 seconds, not when the wait would have ended.
    EXPECT_EQ(app.uptime() - start, 12.0);
    EXPECT_EQ(app.accessoryPolicyCalls(), 1);
    EXPECT_EQ(system.managersMade(), 1);
    EXPECT_GE(app.terminateCalls(), 1);
  }
}

TEST_F(PermissionModes, UpdatesWhileThePromptIsOpenAreIgnored) {
  bluetooth.setAuthorization(Authorization::notDetermined);
  // The manager's own first update, and a later one, both before any answer.
  application.asyncAfter(30.0,
                         [this] { bluetooth.manager()->updateState(ManagerState::poweredOff); });
  userAnswersAfter(60.0, Authorization::allowed);
  double start = application.uptime();
  runAuthorize();
  EXPECT_THAT(lines, ElementsAre("authorized"));
  // 60, not 30: the power-off update at 30 seconds came while authorization was still
  // undetermined, so the run kept waiting.
  EXPECT_EQ(application.uptime() - start, 60.0);
}

TEST_F(PermissionModes, NobodyAnsweringEndsAfterTheWaitWithNotDetermined) {
  bluetooth.setAuthorization(Authorization::notDetermined);
  userAnswersAfter(kAuthorizationWait + 1.0, Authorization::allowed);
  double start = application.uptime();
  runAuthorize();
  EXPECT_THAT(lines, ElementsAre("not-determined"));
  // 170 seconds is where the wait ended, one second before the queued answer, which is therefore
  // never reported.
  EXPECT_EQ(application.uptime() - start, 170.0);
  EXPECT_EQ(application.terminateCalls(), 1);
}

// A system whose authorization can change between two reads, as a user's
// answer can: each read takes the next value of the script.
class ChangingAuthorization : public FakeBluetoothSystem {
 public:
  ChangingAuthorization(Application& application, std::vector<Authorization> script)
      : FakeBluetoothSystem(application), script_(std::move(script)) {}
  Authorization authorization() override {
    // std::min keeps returning the last script value once the script is used up; with an empty
    // script, size() - 1 wraps around and at() throws.
    Authorization value = script_.at(std::min(reads, script_.size() - 1));
    ++reads;
    return value;
  }
  std::size_t reads = 0;

 private:
  std::vector<Authorization> script_;
};

TEST_F(PermissionModes, TheWordIsThatOfTheReadTheDecisionWasMadeOn) {
  struct Row {
    const char* name;
    const char* mode;
    std::vector<Authorization> reads;
    const char* word;
  };
  using enum Authorization;
  // The last value of each script differs from the expected word, so a second read for the same
  // decision would change the output; the read count below confirms that value is never reached.
  const Row rows[] = {
      {"status", "status", {denied, notDetermined}, "denied"},
      {"authorize, decided before", "authorize", {denied, notDetermined}, "denied"},
      {"authorize, decided in an update",
       "authorize",
       {notDetermined, allowed, notDetermined},
       "authorized"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeApplication app;
    ChangingAuthorization system(app, row.reads);
    app.asyncAfter(5.0, [&] { system.manager()->updateState(ManagerState::poweredOn); });
    std::vector<std::string> written;
    LineWriter writeLine = [&](std::string_view text) { written.emplace_back(text); };
    if (std::string_view(row.mode) == "status") {
      runStatusMode(system, app, writeLine);
    } else {
      runAuthorizeMode(system, app, writeLine);
    }
    EXPECT_THAT(written, ElementsAre(row.word));
    EXPECT_EQ(system.reads, row.reads.size() - 1) << "one read per decision";
  }
}

TEST_F(PermissionModes, AnAnswerAtTheLastMomentIsReportedOnce) {
  bluetooth.setAuthorization(Authorization::notDetermined);
  // The answer lands exactly when the wait ends, so both the answer and the end of the wait could
  // report; exactly one word is expected.
  userAnswersAfter(kAuthorizationWait, Authorization::denied);
  runAuthorize();
  EXPECT_THAT(lines, ElementsAre("denied"));
}

}  // namespace
}  // namespace vesk::bluetooth
