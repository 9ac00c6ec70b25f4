/*
 * Tests for the machine file's parser, renderer, save and load. Most tests build a Machine in code
 * or write JSON by hand, parse it, then render it and require the same text again. That way a load
 * followed by a save neither loses nor rewrites anything the file held. The table tests feed
 * parse_machine texts it must refuse and compare the whole error string, which pins each message's
 * path and quoting. The file tests work in a fresh mkdtemp directory, call save_machine and
 * load_machine, and then list the directory to see what is left there.
 */
#include "sim/state_file.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test-support/has_value.h"

namespace vesk::smc::sim {
namespace {

using ::testing::HasSubstr;

// Each fault below exercises a different optional member, so the round trip has to keep unset
// members unset rather than filling them with defaults.
TEST(SimStateFile, RoundTripsKeysLagsAndFaults) {
  // The assertions below rely on default_machine listing "FNum" first and giving F1Mx the type
  // passed here.
  Machine machine = default_machine(2, "flt ");
  // After the round trip, reads is checked to come back as 3.
  machine.keys.at("F0Md").lagging = Lagging{0, 3};
  machine.faults.push_back({.kind = Fault::Kind::kResult,
                            .key = "F0Tg",
                            .command = Command::kWrite,
                            .result = 0x82,
                            .times = 1});
  // No times is given here; it is checked to come back as nullopt, and the table test below shows
  // an absent times saved as "always".
  machine.faults.push_back({.kind = Fault::Kind::kReturn, .key = "*", .code = 0xE00002C1});
  machine.faults.push_back({.kind = Fault::Kind::kFollow, .rpm_per_read = 250});
  // has_code keeps an explicit code of zero apart from no code at all; the full-file test below
  // holds one unavailable fault of each sort.
  machine.faults.push_back({.kind = Fault::Kind::kUnavailable, .code = 0, .has_code = true});
  machine.unlogged = UnloggedLine{1234, "write F0Md result=0x00 data=01"};
  std::string text = render_machine(machine);

  auto parsed = parse_machine(text);
  ASSERT_TRUE(parsed) << parsed.error();
  const Machine& back = *parsed;
  // The check is on exact text, not just the same meaning, so render must be a fixed function of
  // the Machine.
  EXPECT_EQ(render_machine(back), text);
  EXPECT_EQ(back.key_order.front(), "FNum");
  EXPECT_EQ(back.keys.at("F1Mx").type, "flt ");
  const std::optional<Lagging>& lagging = back.keys.at("F0Md").lagging;
  ASSERT_HAS_VALUE(lagging);
  EXPECT_EQ(lagging->reads, 3);
  EXPECT_EQ(back.faults[0].times, 1);
  EXPECT_EQ(back.faults[1].times, std::nullopt);
  EXPECT_EQ(back.faults[1].code, 0xE00002C1u);
  // A result is written as quoted hexadecimal text with two digits, not as a JSON number.
  EXPECT_THAT(text, HasSubstr("\"result\": \"0x82\""));
  EXPECT_TRUE(back.faults[3].has_code);
  EXPECT_EQ(back.faults[3].code, 0u);
  ASSERT_HAS_VALUE(back.unlogged);
  EXPECT_EQ(back.unlogged->log_size, 1234u);
  EXPECT_EQ(back.unlogged->line, "write F0Md result=0x00 data=01");
  // A machine without an unlogged line must load back without one, so the member is only written
  // when it is set.
  EXPECT_FALSE(parse_machine(render_machine(default_machine(1, "fpe2")))->unlogged);
}

// What a save writes of each kind (`times` always, `command` where set) is
// what that kind's fields allow, so every saved fault loads again.
TEST(SimStateFile, LoadsWhatItSavesOfEveryKind) {
  Machine machine;
  // The loop covers every kind only while the Kind enumerators run from 0 without gaps and
  // kUnavailable is the last one; a kind added after it would go untested.
  for (int kind = 0; kind <= static_cast<int>(Fault::Kind::kUnavailable); ++kind) {
    // Every field is filled in for every kind, so the render has to drop the fields a kind does
    // not own; otherwise the parse would refuse them as unknown fields for that kind.
    Fault fault{.kind = static_cast<Fault::Kind>(kind),
                .key = "F0Tg",
                .command = Command::kRead,
                .result = 0x82,
                .code = 7,
                .has_code = true,
                .length = 3,
                .type = "ui8 ",
                .size = 1,
                .reads = 2,
                .mode = 3,
                .rpm_per_read = 50,
                .times = 4};
    // These two kinds accept only "*" as their key (see the refusals below), so any other key
    // would make the load fail.
    if (fault.kind == Fault::Kind::kFollow || fault.kind == Fault::Kind::kUnavailable) {
      fault.key = "*";
    }
    machine.faults.push_back(fault);
  }
  const std::string text = render_machine(machine);
  auto parsed = parse_machine(text);
  ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
  EXPECT_EQ(render_machine(*parsed), text);
  // Matching text alone would not catch a fault that is dropped in both renders, so the count is
  // compared too.
  EXPECT_EQ(parsed->faults.size(), machine.faults.size());
}

// A file in the form a save writes, holding every member the format has
// (every kind with each of its fields, `command`, each form of `times`, a
// lagging value, the unlogged line): a save of what it loads is the same text,
// which loads as the same machine.
TEST(SimStateFile, KeepsEveryMemberOfAFileThroughASave) {
  // The file holds times in three forms (a count, 0 and "always") and one unavailable fault with a
  // zero code next to one with no code, so each form has to survive the save unchanged.
  const std::string compact = R"({"keys": {
    "FNum": {"type": "ui8 ", "size": 1, "value": 1.0},
    "F0Md": {"type": "ui8 ", "size": 1, "value": 1.0, "lagging": {"shown": 0.0, "reads": 2}},
    "F0Tg": {"type": "flt ", "size": 4, "value": 2400.5}},
  "faults": [
    {"kind": "result", "key": "F0Tg", "command": "write", "result": "0x82", "times": 1},
    {"kind": "return", "key": "*", "command": "read", "code": "0xe00002c1", "times": 0},
    {"kind": "reply-length", "key": "F0Md", "command": "key-info", "length": 3, "times": "always"},
    {"kind": "missing", "key": "F1Ac", "times": "always"},
    {"kind": "refuse-write", "key": "F0Md", "result": "0x82", "times": 5},
    {"kind": "type", "key": "F0Ac", "type": "sp78", "size": 2, "times": "always"},
    {"kind": "lag", "key": "F0Tg", "reads": 3, "times": "always"},
    {"kind": "mode-after-write", "key": "F0Tg", "mode": 3.0, "times": 1},
    {"kind": "follow", "key": "*", "rpm_per_read": 12.5, "times": "always"},
    {"kind": "unavailable", "key": "*", "code": "0x00000000", "times": "always"},
    {"kind": "unavailable", "key": "*", "times": "always"}],
  "unlogged": {"log_size": 42, "line": "write F0Tg result=0x00 data=2580"}})";
  // Laid out as a save lays it out.
  const std::string file = nlohmann::ordered_json::parse(compact).dump(2) + "\n";

  auto loaded = parse_machine(file);
  ASSERT_TRUE(loaded) << loaded.error();
  const std::string saved = render_machine(*loaded);
  // Equal text means render lays out members in the file's order, with two-space indent and a
  // final newline, just as the ordered_json dump above does.
  EXPECT_EQ(saved, file);
  auto again = parse_machine(saved);
  ASSERT_TRUE(again) << again.error();
  // This second parse compares whole Machines with ==, so a member that renders the same but loads
  // differently would still be caught.
  EXPECT_EQ(*again, *loaded);
}

// What a save writes for what a file may leave out or write another way: the
// meaning stays, in the one form a save writes.
TEST(SimStateFile, SavesEachFaultInItsOneForm) {
  // written is a fault as a file may hold it, and saved is the one form render must turn it into.
  struct Row {
    const char* name;
    const char* written;
    const char* saved;
  };
  // Traced: "once" gives times 1, "012" gives 12 because a leading zero stays decimal, "0x10"
  // gives 16, 130 renders as "0x82", and a refusal with no result takes 0x86.
  const Row rows[] = {
      {"no key is every key", R"({"kind": "missing"})",
       R"({"kind": "missing", "key": "*", "times": "always"})"},
      {"a kind of every key names no key", R"({"kind": "follow", "rpm_per_read": 5})",
       R"({"kind": "follow", "key": "*", "rpm_per_read": 5.0, "times": "always"})"},
      {"every key named as the docs write it", R"({"kind": "unavailable", "key": "*"})",
       R"({"kind": "unavailable", "key": "*", "times": "always"})"},
      {"a refusal without a result", R"({"kind": "refuse-write", "key": "F0Tg"})",
       R"({"kind": "refuse-write", "key": "F0Tg", "result": "0x86", "times": "always"})"},
      {"numbers as hexadecimal text",
       R"({"kind": "result", "key": "F0Tg", "result": 130, "times": "once"})",
       R"({"kind": "result", "key": "F0Tg", "result": "0x82", "times": 1})"},
      {"counts as numbers",
       R"({"kind": "reply-length", "key": "F0Tg", "length": "0x10", "times": "012"})",
       R"({"kind": "reply-length", "key": "F0Tg", "length": 16, "times": 12})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The doubled braces are fmt escapes; each fault goes into a minimal machine with empty keys.
    auto loaded = parse_machine(fmt::format(R"({{"keys": {{}}, "faults": [{}]}})", row.written));
    ASSERT_TRUE(loaded) << loaded.error();
    // Comparing parsed JSON instead of text makes whitespace irrelevant, so only the fault's
    // members and their values count.
    const auto saved = nlohmann::ordered_json::parse(render_machine(*loaded));
    EXPECT_EQ(saved["faults"][0], nlohmann::ordered_json::parse(row.saved));
    auto again = parse_machine(render_machine(*loaded));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *loaded);
  }
}

// Hand-written files may use "once", a decimal result and no times; each is checked against the
// value it loads as.
TEST(SimStateFile, AcceptsHandWrittenFaults) {
  auto parsed = parse_machine(R"({"keys": {"FNum": {"type": "ui8 ", "size": 1, "value": 1}},
    "faults": [{"kind": "result", "key": "F0Tg", "command": "write", "result": "0x82", "times": "once"},
               {"kind": "refuse-write", "key": "F0Md", "result": 130},
               {"kind": "lag", "key": "F0Md", "reads": 4}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->faults[0].result, 0x82);
  EXPECT_EQ(parsed->faults[0].times, 1);
  EXPECT_EQ(parsed->faults[1].result, 130);
  EXPECT_EQ(parsed->faults[2].reads, 4);
}

TEST(SimStateFile, NamesTheFieldThatIsWrong) {
  struct Row {
    std::string name;
    std::string json;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"not json", "{", "not valid JSON"},
      {"a machine, a NUL byte and more", std::string("{\"keys\": {}}\0{", 14), "not valid JSON"},
      {"no keys", "{}", "machine: \"keys\" is missing"},
      {"short key", R"({"keys": {"FNu": {}}})", "keys.FNu: a key has four characters"},
      {"size above 32", R"({"keys": {"FNum": {"type": "ui8 ", "size": 33, "value": 1}}})",
       "keys.FNum.size: 33 is above 32"},
      {"value not a number", R"({"keys": {"FNum": {"type": "ui8 ", "size": 1, "value": "1"}}})",
       "keys.FNum.value: expected a number"},
      {"unknown kind", R"({"keys": {}, "faults": [{"kind": "explode"}]})",
       "faults[0]: unknown kind \"explode\""},
      {"unknown command",
       R"({"keys": {}, "faults": [{"kind": "result", "command": "erase", "result": 1}]})",
       "faults[0].command: expected \"key-info\", \"read\" or \"write\""},
      {"result too big", R"({"keys": {}, "faults": [{"kind": "result", "result": "0x100"}]})",
       "faults[0].result: 256 is above 255"},
      {"result missing", R"({"keys": {}, "faults": [{"kind": "result", "key": "F0Tg"}]})",
       "faults[0]: \"result\" is missing"},
      {"typo in a field",
       R"({"keys": {}, "faults": [{"kind": "lag", "reads": 2, "key": "F0Md", "read": 1}]})",
       "faults[0].read: unknown field"},
      {"negative times",
       R"({"keys": {}, "faults": [{"kind": "missing", "key": "F0Md", "times": -1}]})",
       "faults[0].times: expected a whole number"},
      // What the file holds is quoted and escaped, so a message stays one line.
      {"key name with a line break", R"({"keys": {"F0\nA": {}}})",
       R"(keys."F0\nA": "type" is missing)"},
      {"key name with a space", R"({"keys": {"FS! ": 1}})", R"(keys."FS! ": expected an object)"},
      {"unknown field with a line break",
       R"({"keys": {}, "faults": [{"kind": "missing", "key": "F0Md", "ke\ny": 1}]})",
       R"(faults[0]."ke\ny": unknown field)"},
      {"number text with a line break",
       R"({"keys": {}, "faults": [{"kind": "result", "result": "1\n2"}]})",
       R"(faults[0].result: "1\n2" is not a whole number)"},
      {"unknown kind with a control character",
       R"({"keys": {}, "faults": [{"kind": "ex\u0085plode"}]})",
       R"(faults[0]: unknown kind "ex\u0085plode")"},
      // A field of another kind would be held and then lost on the next save.
      {"a field of another kind",
       R"({"keys": {}, "faults": [{"kind": "refuse-write", "key": "F0Tg", "rpm_per_read": 12.5}]})",
       R"(faults[0].rpm_per_read: unknown field for kind "refuse-write")"},
      {"a result on a lag",
       R"({"keys": {}, "faults": [{"kind": "lag", "key": "F0Md", "reads": 2, "result": 1}]})",
       R"(faults[0].result: unknown field for kind "lag")"},
      {"a key on a kind that applies to every key",
       R"({"keys": {}, "faults": [{"kind": "follow", "rpm_per_read": 10, "key": "F0Ac"}]})",
       R"(faults[0].key: only "*" for kind "follow")"},
      {"a key on unavailable",
       R"({"keys": {}, "faults": [{"kind": "unavailable", "key": "F0Ac"}]})",
       R"(faults[0].key: only "*" for kind "unavailable")"},
      // A refusal answering success would be a write that is taken and not kept.
      {"a refusal with the result of success",
       R"({"keys": {}, "faults": [{"kind": "refuse-write", "key": "F0Tg", "result": "0x00"}]})",
       "faults[0].result: 0x00 is success, not a refusal"},
      {"a refusal with the result of success in decimal",
       R"({"keys": {}, "faults": [{"kind": "missing", "key": "F0Md"},
                                  {"kind": "refuse-write", "key": "F0Tg", "result": 0}]})",
       "faults[1].result: 0x00 is success, not a refusal"},
      // Outside the faults too, a member the file cannot hold would load, be
      // ignored, and vanish on the next save.
      {"the faults misspelt", R"({"keys": {}, "fault": [{"kind": "unavailable"}]})",
       "fault: unknown field"},
      {"an unknown member of the file, named oddly", R"({"keys": {}, "fa\nults": []})",
       R"("fa\nults": unknown field)"},
      {"a fault's field on a key",
       R"({"keys": {"F0Md": {"type": "ui8 ", "size": 1, "value": 0, "lag": 2}}})",
       "keys.F0Md.lag: unknown field"},
      {"a misspelt member before the required ones",
       R"({"keys": {"F0Md": {"typ": "ui8 ", "size": 1, "value": 0}}})",
       "keys.F0Md.typ: unknown field"},
      {"an unknown member of a lagging value",
       R"({"keys": {"F0Md": {"type": "ui8 ", "size": 1, "value": 0,
                             "lagging": {"shown": 1, "reads": 2, "until": 3}}}})",
       "keys.F0Md.lagging.until: unknown field"},
      {"a lagging value that is no object",
       R"({"keys": {"F0Md": {"type": "ui8 ", "size": 1, "value": 0, "lagging": 2}}})",
       "keys.F0Md.lagging: expected an object"},
      {"an unknown member of the unlogged line",
       R"({"keys": {}, "unlogged": {"log_size": 0, "line": "x", "size": 1}})",
       "unlogged.size: unknown field"},
      {"an unlogged line that is no object", R"({"keys": {}, "unlogged": "write F0Md"})",
       "unlogged: expected an object"},
      {"a code on a result fault",
       R"({"keys": {}, "faults": [{"kind": "result", "result": 1, "code": "0xe00002c1"}]})",
       R"(faults[0].code: unknown field for kind "result")"},
      // The parser would keep the last value; which one the writer meant is
      // not the file's to say.
      {"a fault's kind and key each given twice",
       R"({"keys": {}, "faults": [{"kind": "result", "result": 1},
                                  {"kind": "missing", "key": "F0Tg", "kind": "refuse-write",
                                   "key": "F1Tg"}]})",
       "faults[1].kind: given twice"},
      {"a key given twice",
       R"({"keys": {"FNum": {"type": "ui8 ", "size": 1, "value": 2},
                    "FNum": {"type": "ui8 ", "size": 1, "value": 4}}})",
       "keys.FNum: given twice"},
      {"a value given twice, once as escapes",
       R"({"keys": {"FS! ": {"type": "ui16", "size": 2, "value": 0, "v\u0061lue": 3}}})",
       R"(keys."FS! ".value: given twice)"},
      {"the faults given twice", R"({"keys": {}, "faults": [], "faults": []})",
       "faults: given twice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_machine(row.json);
    // error() may only be read on a failed result, so a row that loads is reported and skipped.
    if (parsed) {
      ADD_FAILURE() << "loaded";
      continue;
    }
    EXPECT_EQ(parsed.error(), row.message);
  }
}

TEST(SimStateFile, ReadsNumberTextsAsDecimalOrHexadecimalOnly) {
  struct Row {
    const char* name{};
    const char* text{};
    // The type is std::uint8_t because the result field holds one byte.
    std::optional<std::uint8_t> result;  // nothing: refused as not a whole number
  };
  // Only plain decimal digits, or a lowercase "0x" followed by hex digits, are accepted; a leading
  // zero does not mean octal, and signs, spaces, "0X" and fractions are refused.
  const Row rows[] = {
      {"decimal", "130", 130},
      {"leading zero is still decimal", "010", 10},
      {"hexadecimal", "0x82", 0x82},
      {"hexadecimal capitals", "0xFf", 0xFF},
      {"zero", "0", 0},
      {"leading space", " 7", std::nullopt},
      {"plus sign", "+7", std::nullopt},
      {"space and plus sign", " +7", std::nullopt},
      {"minus sign", "-1", std::nullopt},
      {"trailing space", "7 ", std::nullopt},
      {"prefix alone", "0x", std::nullopt},
      {"capital prefix", "0X82", std::nullopt},
      {"signed hexadecimal", "0x-1", std::nullopt},
      {"empty", "", std::nullopt},
      {"fraction", "1.0", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_machine(fmt::format(
        R"({{"keys": {{}}, "faults": [{{"kind": "result", "result": "{}"}}]}})", row.text));
    if (row.result) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->faults[0].result, *row.result);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(),
                fmt::format(R"(faults[0].result: "{}" is not a whole number)", row.text));
    }
  }
  // The code field is bounded at 4294967295. A value too large even for 64 bits is still reported
  // as above that bound, not as a malformed number, so overflow shows up as a range error.
  auto huge = parse_machine(
      R"({"keys": {}, "faults": [{"kind": "return", "code": "0x1000000000000000000"}]})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), R"(faults[0].code: "0x1000000000000000000" is above 4294967295)");
}

// The machine-file fuzz target starts from these inputs: each is a machine
// file followed by one byte that picks the fan change, and must load, or the
// fuzzer would spend its time on refusals; except the findings kept as
// regression inputs, named "refused_...", which the parser must go on
// refusing.
TEST(SimStateFile, LoadsEveryFuzzCorpusMachine) {
  // The directory has to exist, or the test stops here instead of passing with nothing to check.
  const std::filesystem::path corpus = VESK_MACHINE_FILE_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each corpus file ends with the byte that picks the fan change; it is dropped before parsing,
    // and the check above keeps pop_back off an empty string.
    ASSERT_FALSE(bytes.empty());
    bytes.pop_back();
    auto parsed = parse_machine(bytes);
    if (name.starts_with("refused_")) {
      EXPECT_FALSE(parsed) << "a finding loads again";
    } else {
      EXPECT_TRUE(parsed) << parsed.error();
      ++files;
    }
  }
  // Only files that must load are counted, so a corpus holding nothing but findings fails.
  EXPECT_GT(files, 0);
}

TEST(SimStateFile, SavesAtomicallyIntoTheDirectory) {
  std::string dir = ::testing::TempDir() + "sim-state-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's own buffer.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  Machine machine = default_machine(3, "fpe2");
  ASSERT_TRUE(save_machine(dir, machine));
  machine.keys.at("F2Tg").value = 4000;
  // The second save lands on an existing machine.json, so it exercises the rename replacing a file
  // that is already there.
  ASSERT_TRUE(save_machine(dir, machine));

  auto loaded = load_machine(dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->keys.at("F2Tg").value, 4000.0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"machine.json"});  // no temporary left behind

  auto missing = load_machine(dir + "/nowhere");
  ASSERT_FALSE(missing);
  // A load error carries the operating system's message and error number after the file name.
  EXPECT_THAT(missing.error(), HasSubstr("machine.json: No such file or directory (os error 2)"));
  std::filesystem::remove_all(dir);
}

// A link planted at the temporary file's fixed name points at another file, and the save must not
// write that file's bytes.
TEST(SimStateFile, ReplacesWhatAKilledWriterLeftWithoutWritingThroughIt) {
  std::string dir = ::testing::TempDir() + "sim-state-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "precious\n";
  // A temporary file planted as a link, one a killed writer left, an old
  // version's random one, and files that are not ours.
  std::filesystem::create_symlink(victim, dir + "/.machine.json.tmp");
  // ".machine.json.keep" has four characters after the prefix, not the six of the random names,
  // and it is expected to survive just like "notes".
  for (const char* name : {".machine.json.Zq81xP", ".machine.json.keep", "notes"}) {
    std::ofstream(dir + "/" + name) << "{";
  }
  ASSERT_TRUE(save_machine(dir, default_machine(1, "fpe2")));
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious\n");

  // A temporary file is planted again so that remove_save_leftovers has something to remove.
  std::ofstream(dir + "/.machine.json.tmp") << "{";
  remove_save_leftovers(dir);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".machine.json.keep", "machine.json", "notes", "victim"}));
  // The cleanup leaves the saved machine in place and still loadable.
  EXPECT_TRUE(load_machine(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk::smc::sim
