/*
 * Tests the helper's line reader, request decoding, event lines and entry on fakes. `InputPipe`
 * feeds real pipe bytes to a `LineReader`, so the reader tests cover line splitting, the length
 * bound, waiting on a non-blocking descriptor and the two skip calls the input watch relies on.
 * `EntryTest` runs `helperMain` with a fake application, Bluetooth and sharing service, and
 * collects output into a string. Its background starter is steered by `watchLagsBehind` and
 * `noThreads`. `lines()` parses that output as JSON lines, so each test can check the events
 * written and how many times `terminate` was called.
 */
#include "entry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "configuration.h"
#include "event_line.h"
#include "line_reader.h"
#include "platform/fake/fake_application.h"
#include "platform/fake/fake_peripheral_manager.h"
#include "platform/fake/fake_sharing_service.h"

namespace vesk::bluetooth {
namespace {

// A pipe whose write end the test fills and closes; the read end is what
// the helper sees as standard input.
class InputPipe {
 public:
  // Below 4096 bytes the writer thread is joined before the constructor returns, so the bytes are
  // already in the pipe (and, with `close`, the write end is shut) when the reader starts; larger
  // inputs keep being written while the reader drains them.
  explicit InputPipe(const std::string& bytes, bool close = true) {
    EXPECT_EQ(pipe(fds_), 0);
    // Larger inputs are written from a thread: the pipe holds only so much.
    writer_ = std::thread([this, bytes, close] {
      (void)writeAll(fds_[1], bytes);
      if (close) closeWriter();
    });
    if (bytes.size() < 4096) writer_.join();
  }
  // The writer thread is joined before `closeWriter` runs here, so the thread and the destructor
  // never close the write end at the same time.
  ~InputPipe() {
    if (writer_.joinable()) writer_.join();
    closeWriter();
    ::close(fds_[0]);
  }
  int fd() const { return fds_[0]; }
  void write(const std::string& bytes) { EXPECT_TRUE(writeAll(fds_[1], bytes)); }
  // Setting the descriptor to -1 makes a second call do nothing; the writer thread, the tests and
  // the destructor may all call it.
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// Each row gets a fresh pipe and reader and lists the exact sequence of results; `maximum` bounds
// the text without the feed, so 10 bytes plus a feed fit a maximum of 10, while 11 bytes give
// `tooLong` with empty text, whether or not a feed follows.
TEST(LineReader, SplitsLinesAndBoundsTheirLength) {
  struct Row {
    const char* name;
    std::string input;
    std::size_t maximum;
    std::vector<LineReader::Result> expected;
  };
  using S = LineReader::Status;
  const Row rows[] = {
      {"empty input", "", 10, {{S::endOfInput, ""}}},
      {"two lines in one write",
       "req\ncancel\n",
       10,
       {{S::line, "req"}, {S::line, "cancel"}, {S::endOfInput, ""}}},
      {"last line without feed", "a\nb", 10, {{S::line, "a"}, {S::line, "b"}, {S::endOfInput, ""}}},
      {"empty line", "\n", 10, {{S::line, ""}, {S::endOfInput, ""}}},
      {"exactly the maximum", std::string(10, 'x') + "\n", 10, {{S::line, std::string(10, 'x')}}},
      {"maximum without feed", std::string(10, 'x'), 10, {{S::line, std::string(10, 'x')}}},
      {"one byte too long", std::string(11, 'x') + "\n", 10, {{S::tooLong, ""}}},
      {"too long without feed", std::string(11, 'x'), 10, {{S::tooLong, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InputPipe input(row.input);
    LineReader reader(input.fd());
    for (const auto& want : row.expected) {
      auto got = reader.readLine(row.maximum);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.text, want.text);
    }
  }
}

// The write end stays open and no feed ever comes, so `tooLong` must be reported once more than
// 32768 bytes have arrived, not when the line or the input ends.
TEST(LineReader, RefusesAnEndlessLineWithoutWaitingForItsEnd) {
  InputPipe input(std::string(40000, 'x'), /*close=*/false);
  LineReader reader(input.fd());
  EXPECT_EQ(reader.readLine(32768).status, LineReader::Status::tooLong);
  input.closeWriter();
}

TEST(LineReader, WaitsOnANonBlockingDescriptorInsteadOfEnding) {
  InputPipe input("", /*close=*/false);
  // With O_NONBLOCK a read finds nothing before the host thread writes; `readLine` must wait for
  // "req\n" rather than report the end of input.
  ASSERT_EQ(fcntl(input.fd(), F_SETFL, fcntl(input.fd(), F_GETFL) | O_NONBLOCK), 0);
  LineReader reader(input.fd());
  // The host writes a little later than the helper starts reading.
  std::thread host([&input] {
    input.write("req\n");
    input.closeWriter();
  });
  const LineReader::Result got = reader.readLine(100);
  host.join();
  EXPECT_EQ(got.status, LineReader::Status::line);
  EXPECT_EQ(got.text, "req");
  // Once the host has closed its end, the next read is the end of input.
  EXPECT_EQ(reader.readLine(100).status, LineReader::Status::endOfInput);
}

// All three lines are in the pipe before the first read, so "stop" may already sit in the reader's
// buffer; `skipLine` must consume it from there and leave "later" for the next read.
TEST(LineReader, SkipLineSeesALineReadAheadWithTheRequest) {
  InputPipe input("{}\nstop\nlater");
  LineReader reader(input.fd());
  EXPECT_EQ(reader.readLine(100).text, "{}");
  reader.skipLine();
  EXPECT_EQ(reader.readLine(100).text, "later");
}

// `trySkipLine` is true when a whole next line, or the end of input, is there without waiting; a
// partial line with the input open ("canc") gives false, and `skipLine` then finishes that same
// line once "el\n" arrives.
TEST(LineReader, TrySkipLineTellsWhetherTheNextLineIsAlreadyThere) {
  struct Row {
    const char* name;
    std::string input;
    bool closed;
    bool skipped;
    std::string next;  // the line after the skipped one; empty at the end of input
  };
  const Row rows[] = {
      {"line written with the request", "req\ncancel\nlater", false, true, "later"},
      {"input closed after the request", "req\n", true, true, ""},
      {"request without feed, then closed", "req", true, true, ""},
      {"nothing yet", "req\n", false, false, "later"},
      {"part of a line, input open", "req\ncanc", false, false, "later"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InputPipe input(row.input, row.closed);
    LineReader reader(input.fd());
    EXPECT_EQ(reader.readLine(100).text, "req");
    EXPECT_EQ(reader.trySkipLine(), row.skipped);
    if (!row.skipped) {
      // The watch then waits for the rest of that same line.
      input.write("el\nlater");
      input.closeWriter();
      reader.skipLine();
    }
    // The rows that were closed at construction already have -1 here, so this second close does
    // nothing.
    input.closeWriter();
    EXPECT_EQ(reader.readLine(100).text, row.next);
  }
}

TEST(ConfigurationJson, DecodesStrictly) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string json;
    bool valid;
    bool airDrop;
  };
  // Only the exact string "airdrop" selects AirDrop; a null or other string mode is accepted, a
  // number or object is not, unknown members pass once, and any key given twice fails. The NUL
  // rows use the `s` suffix so the NUL and what follows stay in the string; built from a plain
  // `const char*`, the string would stop at the NUL.
  const Row rows[] = {
      {"minimal", R"({"name":"Mac","link":"veskremote://setup?a"})", true, false},
      {"empty name", R"({"name":"","link":"x"})", true, false},
      {"airdrop", R"({"name":"M","link":"x","mode":"airdrop"})", true, true},
      {"AirDrop capitalised", R"({"name":"M","link":"x","mode":"AirDrop"})", true, false},
      {"mode null", R"({"name":"M","link":"x","mode":null})", true, false},
      {"other mode", R"({"name":"M","link":"x","mode":"ble"})", true, false},
      {"unknown member", R"({"name":"M","link":"x","extra":{"a":[1,2]}})", true, false},
      {"mode number", R"({"name":"M","link":"x","mode":1})", false, false},
      {"mode object", R"({"name":"M","link":"x","mode":{}})", false, false},
      {"name null", R"({"name":null,"link":"x"})", false, false},
      {"name missing", R"({"link":"x"})", false, false},
      {"link number", R"({"name":"M","link":5})", false, false},
      {"array", R"([{"name":"M","link":"x"}])", false, false},
      {"string", R"("name")", false, false},
      {"first line of pretty JSON", "{", false, false},
      {"trailing garbage", R"({"name":"M","link":"x"} x)", false, false},
      {"NUL after the object", "{\"name\":\"M\",\"link\":\"x\"}\0"s, false, false},
      {"NUL and text after the object", "{\"name\":\"M\",\"link\":\"x\"}\0 garbage"s, false, false},
      {"invalid UTF-8", "{\"name\":\"\xc3\x28\",\"link\":\"x\"}", false, false},
      {"empty", "", false, false},
      // Which value counts would be left open: two links, or two modes.
      {"link given twice", R"({"name":"M","link":"veskremote://setup?a","link":"x"})", false,
       false},
      {"mode given twice", R"({"name":"M","link":"x","mode":"airdrop","mode":"ble"})", false,
       false},
      {"unknown member given twice", R"({"name":"M","link":"x","extra":1,"extra":2})", false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto configuration = Configuration::fromJson(row.json);
    // ASSERT, so `wantsAirDrop` is only asked of a decoded configuration.
    ASSERT_EQ(configuration.has_value(), row.valid);
    if (configuration) {
      EXPECT_EQ(configuration->wantsAirDrop(), row.airDrop);
    }
  }
}

// In the expected text the members appear in alphabetical order, the ellipsis stays as raw UTF-8
// bytes, and quotes and the newline are escaped; a lone 0xff byte yields no line at all.
TEST(EventLine, IsCompactUtf8JsonOnOneLine) {
  EXPECT_THAT(encodeEventLine("ready", "Waiting for your iPhone…", "000042"),
              testing::Optional(std::string(
                  "{\"code\":\"000042\",\"event\":\"ready\",\"message\":\"Waiting for your "
                  "iPhone\xe2\x80\xa6\"}\n")));
  EXPECT_THAT(encodeEventLine("error", "a \"quoted\"\nline"),
              testing::Optional(
                  std::string("{\"event\":\"error\",\"message\":\"a \\\"quoted\\\"\\nline\"}\n")));
  EXPECT_FALSE(encodeEventLine("error", "\xff").has_value());
}

// The line that cannot be encoded is dropped whole, and the next call writes as usual.
TEST(EventLine, DropsLinesThatCannotBeEncoded) {
  std::vector<std::string> written;
  LineSink sink = [&written](std::string_view line) { written.emplace_back(line); };
  emit(sink, "error", "bad \xc3");
  emit(sink, "complete", "fine");
  EXPECT_EQ(written, std::vector<std::string>{"{\"event\":\"complete\",\"message\":\"fine\"}\n"});
}

// With the read end closed, the write must fail and return false instead of ending the process,
// which holds only while SIGPIPE is ignored; the previous handler is restored and the returned one
// checked to be the ignore set here.
TEST(EventLine, WriteAllReportsAClosedReader) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  // SIGPIPE is ignored by the program; do the same here.
  auto previous = signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(writeAll(fds[1], "line\n"));
  EXPECT_EQ(signal(SIGPIPE, previous), SIG_IGN);
  ::close(fds[1]);
}

// The entry on fakes, with standard input from a pipe the test has closed.
class EntryTest : public testing::Test {
 protected:
  int run(const std::vector<std::string>& arguments, const std::string& input,
          bool closeInput = true) {
    InputPipe pipe(input, closeInput);
    LineReader reader(pipe.fd());
    // The fields follow the struct's order; the last value replaces `secureCode` with a fixed 123.
    EntryEnvironment environment{
        application,
        [this] {
          ++bluetoothMade;
          return std::unique_ptr<BluetoothSystem>(new FakeBluetoothSystem(application));
        },
        sharing,
        reader,
        [this](std::string_view line) { output += line; },
        // Input is already closed, so the watch returns at once.
        [this](std::function<void()> work) {
          if (noThreads) return false;
          if (watchLagsBehind) {
            watches.push_back(std::move(work));
          } else {
            work();
          }
          return true;
        },
        [] { return 123u; },
    };
    return helperMain(arguments, environment);
  }

  // Every line must end in a feed; `parse` throws on text that is not JSON, which fails the test.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> parsed;
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "unterminated line";
      if (end == std::string::npos) break;
      parsed.push_back(nlohmann::json::parse(output.substr(start, end - start)));
      start = end + 1;
    }
    return parsed;
  }

  FakeApplication application;
  FakeSharingServices sharing;
  std::string output;
  int bluetoothMade = 0;
  // The watch thread has not got to run yet when the main loop starts; the
  // work it was given is kept here and never run.
  bool watchLagsBehind = false;
  std::vector<std::function<void()>> watches;
  // No thread can be started: the watch's work is refused.
  bool noThreads = false;
};

TEST_F(EntryTest, InvalidRequestsEndWithOneErrorLine) {
  std::string longest = R"({"name":"","link":"veskremote://setup?)";
  const std::string closing = R"("})";
  // 39 bytes of head, 32727 'a' bytes and 2 closing bytes make exactly 32768, the request limit.
  std::string exact = longest + std::string(32768 - longest.size() - closing.size(), 'a') + closing;
  ASSERT_EQ(exact.size(), 32768u);
  struct Row {
    const char* name;
    std::string input;
  };
  const Row rows[] = {
      {"empty input", ""},
      {"one byte over the limit", exact.substr(0, exact.size() - 2) + "a" + closing + "\n"},
      {"pretty-printed", "{\n  \"name\": \"Mac\",\n  \"link\": \"veskremote://setup?a\"\n}\n"},
      {"null name", R"({"name":null,"link":"veskremote://setup?a"})"
                    "\n"},
      {"link without question mark", R"({"name":"M","link":"veskremote://setup"})"
                                     "\n"},
      {"capitalised scheme", R"({"name":"M","link":"Veskremote://setup?a"})"
                             "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    output.clear();
    const int terminatedBefore = application.terminateCalls();
    EXPECT_EQ(run({}, row.input), 0);
    EXPECT_EQ(output,
              "{\"event\":\"error\",\"message\":\"Invalid Bluetooth registration "
              "configuration.\"}\n");
    EXPECT_EQ(application.terminateCalls(), terminatedBefore + 1);
  }
  // All rows end before the accessory policy is set or any Bluetooth is made.
  EXPECT_EQ(application.accessoryPolicyCalls(), 0);
  EXPECT_EQ(bluetoothMade, 0);
}

// The request passes `readRequest`; the only line is the failure to start, with no invalid-request
// line before it.
TEST_F(EntryTest, RequestOfExactlyTheLimitIsAccepted) {
  std::string head = R"({"name":"","link":"veskremote://setup?)";
  const std::string closing = R"("})";
  std::string exact = head + std::string(32768 - head.size() - closing.size(), 'a') + closing;
  run({}, exact + "\n");
  // Accepted, then refused by the session: the link is longer than a payload.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["message"], "Could not start Bluetooth registration.");
}

// Only the first argument is looked at; "status" runs the status mode, the rest and the "{}" on
// input are never read, and Bluetooth is made once.
TEST_F(EntryTest, PermissionModesIgnoreFurtherArgumentsAndStandardInput) {
  EXPECT_EQ(run({"status", "authorize", "x"}, "{}\n"), 0);
  EXPECT_EQ(output, "authorized\n");
  EXPECT_EQ(bluetoothMade, 1);
}

// The mode words are compared case-sensitively, so "Status" reads a request, and the empty input
// makes it invalid.
TEST_F(EntryTest, CapitalisedModeWordTakesTheRegistrationRoad) {
  run({"Status"}, "");
  EXPECT_EQ(
      output,
      "{\"event\":\"error\",\"message\":\"Invalid Bluetooth registration configuration.\"}\n");
}

// The input closes right after the request, so `trySkipLine` sees the end and the peripheral's
// cancel terminates at once, without any event line.
TEST_F(EntryTest, PeripheralRoadEndsQuietlyWhenInputCloses) {
  EXPECT_EQ(run({}, R"({"name":"Mac","link":"veskremote://setup?a=1"})"
                    "\n"),
            0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(application.terminateCalls(), 1);
  EXPECT_EQ(application.accessoryPolicyCalls(), 1);
}

// The second line is already there, so the sender is cancelled before its queued start; it reports
// `expired` and never looks anything up.
TEST_F(EntryTest, AirDropRoadCancelledByASecondLine) {
  run({}, R"({"name":"Mac","link":"veskremote://setup?a=1","mode":"airdrop"})"
          "\ncancel\n");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0],
            (nlohmann::json{{"event", "expired"},
                            {"message", "Sending stopped. Tap Send Again to try again."}}));
  EXPECT_TRUE(sharing.lookups().empty());
}

TEST_F(EntryTest, AirDropRefusingTheLinkCannotStart) {
  run({}, R"({"name":"Mac","link":"veskremote://setup?a b","mode":"airdrop"})"
          "\n");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["message"], "Could not start Bluetooth registration.");
  // Two members only, event and message: a start failure carries no code.
  EXPECT_EQ(lines()[0].size(), 2u);
}

struct CancelRow {
  const char* name;
  const char* mode;   // JSON value of "mode"
  const char* after;  // what follows the request line before the input closes
  const char* expected;
};

class EntryCancelTest : public EntryTest, public testing::WithParamInterface<CancelRow> {};

// The lagging watch never runs its work, so only the `trySkipLine` path in `watchInput` can
// cancel; an empty `watches` shows `startBackground` was not even asked, and no lookup shows the
// cancel came before the first step.
TEST_P(EntryCancelTest, ACancelAlreadyWrittenWinsOverTheRoadsFirstStep) {
  const CancelRow& row = GetParam();
  watchLagsBehind = true;
  run({}, std::string(R"({"name":"Mac","link":"veskremote://setup?a=1","mode":)") + row.mode +
              "}\n" + row.after);
  EXPECT_EQ(output, row.expected);
  EXPECT_EQ(application.terminateCalls(), 1);
  EXPECT_TRUE(watches.empty());
  EXPECT_TRUE(sharing.lookups().empty());
}

constexpr const char* kSendingStopped =
    "{\"event\":\"expired\",\"message\":\"Sending stopped. Tap Send Again to try again.\"}\n";

// The empty prefix and the name generator give each case its row's name.
INSTANTIATE_TEST_SUITE_P(
    , EntryCancelTest,
    testing::Values(CancelRow{"peripheral_second_line", "null", "cancel\n", ""},
                    CancelRow{"peripheral_end_of_input", "null", "", ""},
                    CancelRow{"airdrop_second_line", R"("airdrop")", "cancel\n", kSendingStopped},
                    CancelRow{"airdrop_end_of_input", R"("airdrop")", "", kSendingStopped}),
    [](const testing::TestParamInfo<CancelRow>& param) { return std::string(param.param.name); });

// The input stays open, so `trySkipLine` is false and the cancel is left to the stored watch,
// which never runs; the run ends only through the sender's timer.
TEST_F(EntryTest, OpenInputLeavesTheCancelToTheWatch) {
  watchLagsBehind = true;
  InputPipe pipe(R"({"name":"Mac","link":"veskremote://setup?a=1","mode":"airdrop"})"
                 "\n",
                 /*close=*/false);
  LineReader reader(pipe.fd());
  EntryEnvironment environment{
      application,
      [] { return std::unique_ptr<BluetoothSystem>(); },
      sharing,
      reader,
      [this](std::string_view line) { output += line; },
      [this](std::function<void()> work) {
        watches.push_back(std::move(work));
        return true;
      },
  };
  // The offer goes out; with no answer from AirDrop the sender's own timer ends the run.
  helperMain({}, environment);
  EXPECT_EQ(watches.size(), 1u);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0]["event"], "ready");
  EXPECT_EQ(lines()[1]["event"], "expired");
  pipe.closeWriter();
}

// A host that can never cancel must not be left with a run it cannot end: when
// no thread can watch the input, neither road begins.
TEST_F(EntryTest, NoThreadForTheInputWatchEndsBeforeTheRoadBegins) {
  struct Row {
    const char* name;
    const char* mode;
  };
  const Row rows[] = {{"peripheral", "null"}, {"airdrop", R"("airdrop")"}};
  // The input is left open so `trySkipLine` is false and the starter is asked; its refusal must
  // give the start error, one terminate and no offer on both roads.
  noThreads = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    output.clear();
    const int terminated = application.terminateCalls();
    run({},
        std::string(R"({"name":"Mac","link":"veskremote://setup?a=1","mode":)") + row.mode + "}\n",
        /*closeInput=*/false);
    EXPECT_EQ(output, R"({"event":"error","message":"Could not start Bluetooth registration."})"
                      "\n");
    EXPECT_EQ(application.terminateCalls(), terminated + 1);
    EXPECT_TRUE(sharing.lookups().empty()) << "nothing was offered";
  }
}

}  // namespace
}  // namespace vesk::bluetooth
