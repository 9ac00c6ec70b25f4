/*
 * Runs CompletionNotifications against string streams and a FakeNotificationCenter, then checks
 * the exit status, the exact output and error text, and the operations the fake recorded. The
 * fixture keeps one fake for the whole test, so several runs in one test add to the same added()
 * and operations() lists, and later expectations count on that. Helpers build JSON payloads by
 * string concatenation. Two small streambufs check the reading order and a refused output. The
 * last test checks Awaited on its own.
 */
#include "completion_notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "awaited.h"
#include "payload.h"
#include "platform/fake_notification_center.h"

namespace vesk::notifications {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// status starts at -1 so that an Outcome whose run never set it reads as neither success (0) nor
// failure (1).
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// No escaping is done, so id and title must not contain quotes or backslashes. For example, ("a",
// "t") gives {"id": "a", "title": "t"}.
std::string Notification(const std::string& id, const std::string& title) {
  return R"({"id": ")" + id + R"(", "title": ")" + title + R"("})";
}

// The separator goes only between elements: an empty list gives "[]" and two elements give "[x,
// y]".
std::string ArrayOf(const std::vector<std::string>& elements) {
  std::string json = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) json += (i ? ", " : "") + elements[i];
  return json + "]";
}

// An array of `count` eligible elements with identifiers "n0", "n1", ...
std::string NumberedPayload(int count) {
  std::vector<std::string> elements;
  elements.reserve(count);
  for (int i = 0; i < count; ++i) elements.push_back(Notification("n" + std::to_string(i), "t"));
  return ArrayOf(elements);
}

class CompletionNotificationsRun : public ::testing::Test {
 protected:
  // The input defaults to empty because only deliver mode reads it.
  Outcome Run(std::vector<std::string> arguments, const std::string& input = "") {
    std::istringstream in(input);
    return RunWith(std::move(arguments), in);
  }

  Outcome RunWith(std::vector<std::string> arguments, std::istream& in) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    // The vector converts implicitly to the span<const std::string> that the function takes.
    outcome.status = CompletionNotifications(arguments, center_, in, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  Outcome Deliver(const std::string& payload) { return Run({"deliver"}, payload); }

  // With no argument this withholds permission by setting Denied. The setting stays on center_ for
  // the rest of the test.
  void WithholdPermission(AuthorizationStatus status = AuthorizationStatus::Denied) {
    center_.setAuthorizationStatus(status);
  }

  std::vector<std::string> AddedIdentifiers() const {
    std::vector<std::string> ids;
    for (const auto& request : center_.added()) ids.push_back(request.identifier);
    return ids;
  }

  // A failure means exit status 1, nothing on output, and exactly one error line.
  static void ExpectFailure(const Outcome& outcome, const std::string& description) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Notification failed: " + description + "\n");
  }

  static void ExpectReport(const Outcome& outcome, const std::string& word) {
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, word + "\n");
    EXPECT_EQ(outcome.err, "");
  }

  FakeNotificationCenter center_;
};

TEST_F(CompletionNotificationsRun, StatusModeIsAnyOtherFirstArgument) {
  // Empty, case-changed and space-padded words, plus "deliver" given as the second argument, all
  // fall through to status mode, because only an exact first argument selects another mode.
  const std::vector<std::vector<std::string>> argument_lists = {
      {}, {"status"}, {"Deliver"}, {"AUTHORIZE"}, {"authorize "}, {""}, {"status", "deliver"}};
  for (const auto& arguments : argument_lists) {
    SCOPED_TRACE(arguments.empty() ? "(none)" : "'" + arguments.front() + "'");
    ExpectReport(Run(arguments, "ignored"), "authorized");
  }
  EXPECT_THAT(center_.added(), IsEmpty());
}

TEST_F(CompletionNotificationsRun, StatusModeReportsEveryOtherStatusAsNotAuthorized) {
  // 99 matches no enumerator and still reads as not-authorized, because only Authorized counts as
  // permission.
  const struct {
    const char* name;
    AuthorizationStatus status;
  } rows[] = {
      {"not determined", AuthorizationStatus::NotDetermined},
      {"denied", AuthorizationStatus::Denied},
      {"provisional", AuthorizationStatus::Provisional},
      {"ephemeral", AuthorizationStatus::Ephemeral},
      {"unknown value", static_cast<AuthorizationStatus>(99)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WithholdPermission(row.status);
    ExpectReport(Run({}), "not-authorized");
  }
  // Every recorded operation is a settings query, so status mode never requests authorization.
  for (const auto& operation : center_.operations())
    EXPECT_EQ(operation, "getNotificationSettings");
}

TEST_F(CompletionNotificationsRun, AuthorizeAsksForAlertSoundAndBadge) {
  ExpectReport(Run({"authorize", "extra"}), "authorized");
  // The second run gets a refusal, so it reports "denied" rather than failing.
  center_.answerAuthorization(false);
  ExpectReport(Run({"authorize"}), "denied");
  // One options entry per run, both 7. The extra argument in the first run changes nothing.
  EXPECT_THAT(center_.authorizationOptions(), ElementsAre(7u, 7u));
  EXPECT_THAT(center_.operations(), ElementsAre("requestAuthorization", "requestAuthorization"));
}

TEST_F(CompletionNotificationsRun, AuthorizeReportsTheRequestsError) {
  // The error wins even though granted is true, because Authorize checks the failure before the
  // answer.
  center_.answerAuthorization(true, NotificationError{"UNErrorDomain", 1, "Notifications are off"});
  ExpectFailure(Run({"authorize"}), "Notifications are off");
}

TEST_F(CompletionNotificationsRun, DeliverPostsEachEligibleElement) {
  const Outcome outcome = Deliver(R"([
    {"id": "build-1", "title": "Build finished", "body": "All green"},
    {"id": "sync", "title": "Sync done"}
  ])");
  ExpectReport(outcome, "delivered");
  const auto added = center_.added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].identifier, "build-1");
  EXPECT_EQ(added[0].content.title, "Build finished");
  EXPECT_EQ(added[0].content.body, "All green");
  EXPECT_EQ(added[0].content.sound, NotificationSound::Default);
  EXPECT_EQ(added[1].content.body, "");
  EXPECT_THAT(center_.operations(), ElementsAre("getNotificationSettings", "addNotificationRequest",
                                                "addNotificationRequest"));
}

TEST_F(CompletionNotificationsRun, DeliverAcceptsExactlyTheLimitAndNotOneByteMore) {
  const std::string element = ArrayOf({Notification("edge", "t")});
  std::string exact = element;
  // Spaces are inserted after '[' so the JSON stays valid while its size becomes exactly the
  // limit.
  exact.insert(1, kMaximumPayloadBytes - element.size(), ' ');
  ASSERT_EQ(exact.size(), kMaximumPayloadBytes);
  ExpectReport(Deliver(exact), "delivered");
  EXPECT_THAT(AddedIdentifiers(), ElementsAre("edge"));

  // One more leading space makes limit + 1 bytes. ReadToEnd keeps at most that many, so total
  // exceeds the limit and the run fails with PayloadError.
  const std::string over = " " + exact;
  ExpectFailure(Deliver(over), "Invalid notification payload");
  // Too large is decided before anything is parsed: garbage fails the same way.
  ExpectFailure(Deliver(std::string(kMaximumPayloadBytes + 1, '@')),
                "Invalid notification payload");
  // Only the first run in this test reached the centre.
  EXPECT_THAT(center_.operations(),
              ElementsAre("getNotificationSettings", "addNotificationRequest"));
}

TEST_F(CompletionNotificationsRun, DeliverChecksThePayloadBeforeThePermission) {
  WithholdPermission();
  // The truncated text is 26 characters long, so the end of input is reported at column 27. The
  // empty input ends at column 1.
  const struct {
    const char* name;
    std::string payload;
    std::string description;
  } rows[] = {
      {"number value", R"([{"id": "a", "title": "t", "n": 3}])", "Invalid notification payload"},
      {"null value", R"([{"id": "a", "title": null}])", "Invalid notification payload"},
      {"single object", Notification("a", "t"), "Invalid notification payload"},
      {"empty input", "",
       "The data is not valid JSON: unexpected end of input at line 1, column 1"},
      {"scalar", "42",
       "The data is not a JSON array or object: it begins with character '4' at line 1, column 1"},
      {"truncated", R"([{"id": "a", "title": "t"})",
       "The data is not valid JSON: unexpected end of input at line 1, column 27"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectFailure(Deliver(row.payload), row.description);
  }
  // Permission is withheld, yet every row fails with its payload error and the centre is never
  // asked, so parsing happens before the permission check.
  EXPECT_THAT(center_.operations(), IsEmpty());
}

TEST_F(CompletionNotificationsRun, DeliverWithoutPermissionPostsNothing) {
  // Provisional is not Authorized, so the run stops after the settings query and reports "denied".
  WithholdPermission(AuthorizationStatus::Provisional);
  ExpectReport(Deliver(ArrayOf({Notification("a", "t")})), "denied");
  EXPECT_THAT(center_.operations(), ElementsAre("getNotificationSettings"));
}

TEST_F(CompletionNotificationsRun, DeliverPostsOnlyTheFirstEight) {
  ExpectReport(Deliver(NumberedPayload(10)), "delivered");
  EXPECT_THAT(AddedIdentifiers(), ElementsAre("n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"));
}

TEST_F(CompletionNotificationsRun, DeliverWithNothingEligibleStillReportsDelivered) {
  // Elements without both an id and a title are skipped. Having nothing left to post still reports
  // "delivered".
  ExpectReport(Deliver(R"([{"title": "only a title"}, {"id": "only-an-id"}, {}])"), "delivered");
  ExpectReport(Deliver("[]"), "delivered");
  EXPECT_THAT(center_.added(), IsEmpty());
}

TEST_F(CompletionNotificationsRun, DeliverCutsTitlesByCharacters) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91"
      "\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
  std::string emoji_title;
  for (int i = 0; i < 300; ++i) emoji_title += family;
  ExpectReport(Deliver(ArrayOf({Notification("plain", std::string(300, 'x')),
                                Notification("emoji", emoji_title)})),
               "delivered");
  const auto added = center_.added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].content.title, std::string(256, 'x'));
  // The expected title is exactly 256 whole repetitions of the sequence, so the cut falls between
  // repetitions, never inside one. The plain title drops from 300 to 256 characters.
  EXPECT_EQ(added[1].content.title, emoji_title.substr(0, 256 * family.size()));
}

TEST_F(CompletionNotificationsRun, DeliverStopsAtTheFirstAddErrorKeepingEarlierOnes) {
  // Index 2 is the third add. n0 and n1 stay posted, three add operations are recorded, and n3 and
  // n4 are never tried.
  center_.failAdd(2, NotificationError{"UNErrorDomain", 1401, "The notification centre is busy"});
  ExpectFailure(Deliver(NumberedPayload(5)), "The notification centre is busy");
  EXPECT_THAT(AddedIdentifiers(), ElementsAre("n0", "n1"));
  EXPECT_THAT(center_.operations(),
              ElementsAre("getNotificationSettings", "addNotificationRequest",
                          "addNotificationRequest", "addNotificationRequest"));
}

TEST_F(CompletionNotificationsRun, AnErrorWithLineBreaksStillMakesOneLine) {
  center_.failAdd(0, NotificationError{"org.example.Error", 1, "Queue full\r\ntry later\n"});
  // "\r\n" becomes two spaces and the final "\n" one space, which keeps the error to a single
  // line.
  ExpectFailure(Deliver(ArrayOf({Notification("a", "t")})), "Queue full  try later ");
}

TEST_F(CompletionNotificationsRun, AwaitsAnswersThatArriveOnAnotherThread) {
  center_.answer(FakeNotificationCenter::Answering::OnOtherThread);
  ExpectReport(Deliver(NumberedPayload(3)), "delivered");
  EXPECT_THAT(AddedIdentifiers(), ElementsAre("n0", "n1", "n2"));
  ExpectReport(Run({"authorize"}), "authorized");
  ExpectReport(Run({}), "authorized");

  // The first delivery already used adds 0 to 2, so index 3 is the first add of this run. The
  // fake's count therefore runs across runs.
  center_.failAdd(3, NotificationError{"UNErrorDomain", 1, "refused"});
  ExpectFailure(Deliver(NumberedPayload(3)), "refused");
}

// Hands out the payload in small pieces and notes whether the centre had
// been asked anything by the time each piece was read.
class WatchedInput : public std::streambuf {
 public:
  WatchedInput(std::string text, const FakeNotificationCenter& center)
      : text_(std::move(text)), center_(center) {}
  bool centerUsedWhileReading() const { return used_; }

 protected:
  // Each call serves at most 3 bytes. Every refill, including the final one that hits the end,
  // notes whether the centre has been asked anything yet.
  int_type underflow() override {
    if (!center_.operations().empty()) used_ = true;
    if (offset_ >= text_.size()) return traits_type::eof();
    const std::size_t piece = std::min<std::size_t>(3, text_.size() - offset_);
    // The get area points straight into text_, so text_ must outlive the reads.
    setg(text_.data() + offset_, text_.data() + offset_, text_.data() + offset_ + piece);
    offset_ += piece;
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string text_;
  const FakeNotificationCenter& center_;
  std::size_t offset_ = 0;
  bool used_ = false;
};

TEST_F(CompletionNotificationsRun, DeliverReadsTheWholeInputBeforeAskingTheCentre) {
  WatchedInput source(ArrayOf({Notification("a", "t"), Notification("b", "t")}), center_);
  std::istream in(&source);
  ExpectReport(RunWith({"deliver"}, in), "delivered");
  EXPECT_FALSE(source.centerUsedWhileReading());
  // eof shows that the program read the input to its end.
  EXPECT_TRUE(in.eof());
}

// An output that takes nothing, as a closed or full standard output does.
class RefusingOutput : public std::streambuf {
 protected:
  // Every write fails and sets badbit on the stream. sync returning -1 makes the flush fail as
  // well.
  int_type overflow(int_type) override { return traits_type::eof(); }
  int sync() override { return -1; }
};

TEST_F(CompletionNotificationsRun, AStatusWordThatCannotBeWrittenFailsTheRun) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
  } rows[] = {
      {"status", {}, ""},
      {"authorize", {"authorize"}, ""},
      {"deliver", {"deliver"}, ArrayOf({Notification("a", "t")})},
      {"deliver without permission", {"deliver"}, "[]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Permission is withheld only from this last row onward, so the earlier deliver row still
    // posts "a" before its word is refused.
    if (std::string_view(row.name) == "deliver without permission") WithholdPermission();
    RefusingOutput refusing;
    std::istringstream in(row.input);
    std::ostream out(&refusing);
    std::ostringstream err;
    EXPECT_EQ(CompletionNotifications(row.arguments, center_, in, out, err), 1);
    // Every mode fails with exit status 1 and gives the same one error line.
    EXPECT_EQ(err.str(), "Notification failed: Could not write the status word\n");
  }
  // What was posted before the word stays posted.
  EXPECT_THAT(AddedIdentifiers(), ElementsAre("a"));
}

// The second fulfil is ignored. wait does not consume the value, so calling it again after join,
// once both fulfils have certainly run, still returns 1.
TEST(Awaited, KeepsTheFirstAnswerFromAnyThread) {
  Awaited<int> answer;
  std::thread answering([fulfil = answer.fulfiller()] {
    fulfil(1);
    fulfil(2);
  });
  EXPECT_EQ(answer.wait(), 1);
  answering.join();
  EXPECT_EQ(answer.wait(), 1);
}

}  // namespace
}  // namespace vesk::notifications
