#include "streams/bounded_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::streams {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: reached only when a bounded wait is not bounded.
constexpr auto kPatience = 10s;

int flagsOf(int fd) {
  return ::fcntl(fd, F_GETFL);
}

// Writes to `fd` until it takes no more, through the host's own description
// made non-blocking for the while, as a host that never reads leaves it. A
// terminal moves what it holds along in the background, so it counts as full
// only once a pause has made no room. The bytes written.
std::size_t fillUp(int fd) {
  const int flags = flagsOf(fd);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t filled = 0;
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
    const std::string bytes(piece, 'x');
    for (bool tookMore = true; tookMore;) {
      tookMore = false;
      for (ssize_t n; (n = ::write(fd, bytes.data(), bytes.size())) > 0;) {
        filled += static_cast<std::size_t>(n);
        tookMore = true;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}

// Reads everything `fd` holds now, without waiting.
std::string readAvailable(int fd) {
  const int flags = flagsOf(fd);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::fcntl(fd, F_SETFL, flags);
  return got;
}

bool reportsRoom(int fd, std::chrono::milliseconds wait) {
  pollfd writable{fd, POLLOUT, 0};
  return ::poll(&writable, 1, static_cast<int>(wait.count())) == 1 &&
         (writable.revents & POLLOUT) != 0;
}

void closeOnce(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A host and the descriptor it hands to the writer: the writer's end and the
// end the host reads (or leaves unread).
class Host {
 public:
  virtual ~Host() {
    if (!writerEndClosed_) closeOnce(writerEnd_);
    closeOnce(hostEnd_);
  }
  // What the writer is given; the host shares its open file description.
  int descriptor() const { return writerEnd_; }
  // Fills the descriptor as a host that never reads leaves it.
  void fill() { filler_ += fillUp(writerEnd_); }
  // Reads a little, so that the descriptor reports room again, but less room
  // than a long text needs.
  virtual void makeLittleRoom() = 0;
  // What reached the host after the filler, read now.
  std::string received() {
    std::string got = readAvailable(hostEnd_);
    const std::size_t filler = std::min(filler_, got.size());
    EXPECT_EQ(got.substr(0, filler).find_first_not_of('x'), std::string::npos)
        << "the filler came back changed";
    filler_ -= filler;
    return got.substr(filler);
  }
  // The host goes away: every write on the descriptor fails from now on,
  // including one that is blocked on it.
  void goAway() { closeOnce(hostEnd_); }
  // The host closes the writer's end, and hands over its number all the same.
  void closeDescriptor() {
    ::close(writerEnd_);
    writerEndClosed_ = true;
  }

 protected:
  int writerEnd_ = -1;
  int hostEnd_ = -1;
  std::size_t filler_ = 0;  // filler bytes not yet read back
  bool writerEndClosed_ = false;

  // Reads `count` bytes of filler and waits for the descriptor to report room.
  void readFillerUntilRoom(std::size_t count) {
    char byte[4096];
    while (!reportsRoom(writerEnd_, 20ms)) {
      const ssize_t n = ::read(hostEnd_, byte, std::min(count, sizeof byte));
      ASSERT_GT(n, 0) << std::strerror(errno);
      filler_ -= static_cast<std::size_t>(n);
    }
  }
};

class PipeHost : public Host {
 public:
  PipeHost() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0) << std::strerror(errno);
    hostEnd_ = ends[0];
    writerEnd_ = ends[1];
  }
  // Room on a pipe is room for a whole atomic piece or none: there is no
  // little room to make.
  void makeLittleRoom() override { ADD_FAILURE() << "a pipe has no little room"; }
};

// A named pipe in a folder of its own.
class FifoHost : public Host {
 public:
  FifoHost() {
    char folder[] = "/tmp/vesk-streams-XXXXXX";
    EXPECT_NE(::mkdtemp(folder), nullptr) << std::strerror(errno);
    folder_ = folder;
    const std::string path = folder_ / "fifo";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    hostEnd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writerEnd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~FifoHost() override { std::filesystem::remove_all(folder_); }
  void makeLittleRoom() override { ADD_FAILURE() << "a FIFO has no little room"; }

 private:
  std::filesystem::path folder_;
};

// A pseudo-terminal: the writer gets the terminal (the slave), as a program
// started in a terminal window does; the host holds the master, which a
// terminal window that stopped reading leaves unread.
class TerminalHost : public Host {
 public:
  TerminalHost() {
    hostEnd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(hostEnd_, 0) << std::strerror(errno);
    EXPECT_EQ(::grantpt(hostEnd_), 0);
    EXPECT_EQ(::unlockpt(hostEnd_), 0);
    const char* name = ::ptsname(hostEnd_);
    EXPECT_NE(name, nullptr);
    if (name != nullptr) writerEnd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(writerEnd_, 0) << std::strerror(errno);
  }
  void makeLittleRoom() override { readFillerUntilRoom(1); }
};

// A connected pair of stream sockets.
class SocketHost : public Host {
 public:
  SocketHost() {
    // SOCK_CLOEXEC is Linux's: macOS marks the ends after making them.
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0) << std::strerror(errno);
    hostEnd_ = ends[0];
    writerEnd_ = ends[1];
    for (int end : ends) EXPECT_EQ(::fcntl(end, F_SETFD, FD_CLOEXEC), 0) << std::strerror(errno);
  }
  void makeLittleRoom() override { readFillerUntilRoom(4096); }
};

struct Timed {
  int result;
  steady_clock::duration took;
};

// Calls writeWithin on a thread of the test's own. A call still running
// kPatience after its deadline fails the test, and the host then goes away to
// set it free: a writer that does not hold its bound fails here rather than
// hanging the suite.
Timed writeWatched(Host& host, std::string_view text, steady_clock::duration bound) {
  const auto start = steady_clock::now();
  auto call = std::async(std::launch::async,
                         [&] { return writeWithin(host.descriptor(), text, start + bound); });
  if (call.wait_for(bound + kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the write was still waiting " << kPatience.count() << " s after its bound";
    host.goAway();
  }
  const int result = call.get();
  return {result, steady_clock::now() - start};
}

// What reaches the host after the filler, read until there are at least
// `size` bytes or kPatience has passed: a terminal hands bytes on to its
// reader in the background, after the write that took them has returned.
std::string receiveAtLeast(Host& host, std::size_t size) {
  std::string got;
  for (const auto until = steady_clock::now() + kPatience;
       got.size() < size && steady_clock::now() < until;) {
    got += host.received();
    std::this_thread::sleep_for(5ms);
  }
  return got;
}

// A long line, each byte telling its place, longer than any room a full
// terminal or socket makes.
std::string longLine() {
  std::string line = "Notification failed: ";
  while (line.size() < std::size_t{1024} * 1024) line += static_cast<char>('a' + line.size() % 26);
  return line + "\n";
}

class BoundedOutputTest : public testing::Test {
 protected:
  // As every program that uses the writer does.
  BoundedOutputTest() { EXPECT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR); }
};

TEST_F(BoundedOutputTest, GivesUpAtItsDeadlineOnEveryKindOfDescriptorThatDoesNotTake) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Host>()> make;
    // Whether part of the text may have reached the host: the kinds that can
    // take part of a write.
    bool mayTakePart;
  };
  const auto full = [](auto host) {
    host->fill();
    return std::unique_ptr<Host>(std::move(host));
  };
  const auto withLittleRoom = [](auto host) {
    host->fill();
    host->makeLittleRoom();
    return std::unique_ptr<Host>(std::move(host));
  };
  const Row rows[] = {
      {"a full pipe nobody reads", [&] { return full(std::make_unique<PipeHost>()); }, false},
      {"a full pipe the host made non-blocking",
       [&] {
         auto host = full(std::make_unique<PipeHost>());
         ::fcntl(host->descriptor(), F_SETFL, flagsOf(host->descriptor()) | O_NONBLOCK);
         return host;
       },
       false},
      {"a full FIFO", [&] { return full(std::make_unique<FifoHost>()); }, false},
      {"a full terminal", [&] { return full(std::make_unique<TerminalHost>()); }, true},
      {"a terminal with less room than the line",
       [&] { return withLittleRoom(std::make_unique<TerminalHost>()); }, true},
      {"a full socket", [&] { return full(std::make_unique<SocketHost>()); }, true},
      {"a socket with less room than the line",
       [&] { return withLittleRoom(std::make_unique<SocketHost>()); }, true},
  };
  const std::string line = longLine();
  constexpr auto kBound = 300ms;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Host> host = row.make();
    const int flags = flagsOf(host->descriptor());
    const Timed write = writeWatched(*host, line, kBound);
    EXPECT_EQ(write.result, ETIMEDOUT);
    EXPECT_GE(write.took, kBound);
    EXPECT_LT(write.took, kBound + kPatience);
    // The host's description is left as the host set it.
    EXPECT_EQ(flagsOf(host->descriptor()), flags);
    // What reached the host is the start of the line, never all of it, and on
    // a pipe or FIFO nothing: a piece there is all or nothing.
    const std::string got = host->received();
    EXPECT_LT(got.size(), line.size());
    EXPECT_EQ(got, line.substr(0, got.size()));
    if (!row.mayTakePart) {
      EXPECT_EQ(got, "");
    }
    // Frees a write still blocked on the descriptor.
    host->goAway();
  }
}

TEST_F(BoundedOutputTest, FailsAtOnceWhereTheTextCanNeverBeWritten) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Host>()> make;
    int expected;
  };
  const auto goneAway = [](auto host) {
    host->goAway();
    return std::unique_ptr<Host>(std::move(host));
  };
  const Row rows[] = {
      {"a pipe whose reader is gone", [&] { return goneAway(std::make_unique<PipeHost>()); },
       EPIPE},
      {"a socket whose peer is gone", [&] { return goneAway(std::make_unique<SocketHost>()); },
       EPIPE},
      {"a terminal whose window is gone",
       [&] { return goneAway(std::make_unique<TerminalHost>()); }, EIO},
      {"a closed descriptor",
       [] {
         auto host = std::make_unique<PipeHost>();
         host->closeDescriptor();
         return std::unique_ptr<Host>(std::move(host));
       },
       EBADF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Host> host = row.make();
    const Timed write = writeWatched(*host, "fan 0 target applied: 2400 RPM\n", kPatience);
    EXPECT_EQ(write.result, row.expected) << std::strerror(write.result);
    EXPECT_LT(write.took, kPatience / 2);
  }

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full on this machine";
  EXPECT_EQ(writeWithin(full, "x\n", steady_clock::now() + kPatience), ENOSPC) << "/dev/full";
  ::close(full);
}

TEST_F(BoundedOutputTest, WritesTextLongerThanOneAtomicPieceWholeWhereThereIsRoom) {
  const std::string text = std::string(2 * PIPE_BUF + 7, 'a') + "\n";
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Host>()> make;
    std::string expected;
  };
  const Row rows[] = {
      {"pipe", [] { return std::make_unique<PipeHost>(); }, text},
      {"FIFO", [] { return std::make_unique<FifoHost>(); }, text},
      // A terminal's own output processing ends a line with CR LF.
      {"terminal", [] { return std::make_unique<TerminalHost>(); },
       text.substr(0, text.size() - 1) + "\r\n"},
      {"socket", [] { return std::make_unique<SocketHost>(); }, text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Host> host = row.make();
    EXPECT_EQ(writeWatched(*host, text, kPatience).result, 0);
    EXPECT_EQ(receiveAtLeast(*host, row.expected.size()), row.expected);
  }

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(writeWithin(::fileno(file), text, steady_clock::now() + kPatience), 0);
  ASSERT_EQ(std::fseek(file, 0, SEEK_SET), 0);
  std::string got(text.size() + 1, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), file));
  EXPECT_EQ(got, text) << "a regular file";
  EXPECT_EQ(std::fclose(file), 0);
}

TEST_F(BoundedOutputTest, WaitsForAHostThatReadsLate) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Host>()> make;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"a full pipe",
       [] {
         auto host = std::make_unique<PipeHost>();
         host->fill();
         return host;
       },
       "late line\n", "late line\n"},
      // The write blocks in the kernel; the writer's thread finishes it.
      {"a terminal with less room than the line",
       [] {
         auto host = std::make_unique<TerminalHost>();
         host->fill();
         host->makeLittleRoom();
         return host;
       },
       std::string(std::size_t{3} * PIPE_BUF, 'a') + "\n",
       std::string(std::size_t{3} * PIPE_BUF, 'a') + "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Host> host = row.make();
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(200ms);
      got = receiveAtLeast(*host, row.expected.size());
    });
    // The deadline is far beyond the reader's delay, so this holds on any load.
    const Timed write = writeWatched(*host, row.text, 60s);
    reader.join();
    EXPECT_EQ(write.result, 0);
    EXPECT_EQ(got, row.expected);
  }
}

// A pipe as a host that never reads leaves it, made quickly: whole pages until
// it takes no more, so that reading one page makes room for exactly one piece.
struct FullPipe {
  int hostEnd = -1;
  int writerEnd = -1;
  std::size_t filled = 0;
};

FullPipe fullPipe() {
  FullPipe pipe;
  int ends[2];
  // pipe2 is Linux's: macOS marks the ends after making them.
  EXPECT_EQ(::pipe(ends), 0) << std::strerror(errno);
  pipe.hostEnd = ends[0];
  pipe.writerEnd = ends[1];
  ::fcntl(pipe.hostEnd, F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe.writerEnd, F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe.writerEnd, F_SETFL, flagsOf(pipe.writerEnd) | O_NONBLOCK);
  const std::string page(4096, 'x');
  for (ssize_t n; (n = ::write(pipe.writerEnd, page.data(), page.size())) > 0;) {
    pipe.filled += static_cast<std::size_t>(n);
  }
  ::fcntl(pipe.writerEnd, F_SETFL, flagsOf(pipe.writerEnd) & ~O_NONBLOCK);
  return pipe;
}

// Reads `fd` to its end: until every writer of the pipe, the writer's own
// thread included, has closed it.
std::string readToEnd(int fd) {
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "reading the pipe: " << std::strerror(errno);
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// The host frees one page of a full pipe just before, at or just after the
// deadline, so that the writer gets its room while the caller gives up. Each
// answer must say what became of the line: 0 exactly when it is in the pipe
// (whole: it is one piece), ETIMEDOUT exactly when nothing of it is. Every
// trial reads the pipe until the writer's thread has closed its descriptor,
// so a line written after its answer is seen too.
TEST_F(BoundedOutputTest, ALineThatMeetsItsDeadlineIsReportedAsWhatBecameOfIt) {
  constexpr auto kBound = 1ms;
  constexpr int kOffsets = 61;  // -300 µs to +300 µs in steps of 10 µs
  constexpr int kRounds = 40;
  int written = 0;
  int refused = 0;
  int wrong = 0;
  std::string firstWrong;
  for (int trial = 0; trial < kOffsets * kRounds; ++trial) {
    const auto offset = std::chrono::microseconds(-300 + 10 * (trial % kOffsets));
    const std::string line = "delivered " + std::to_string(trial) + "\n";
    FullPipe pipe = fullPipe();
    const auto deadline = steady_clock::now() + kBound;
    std::thread host([&] {
      std::this_thread::sleep_until(deadline + offset);
      char page[4096];
      EXPECT_EQ(::read(pipe.hostEnd, page, sizeof page), ssize_t{4096});
    });
    const int result = writeWithin(pipe.writerEnd, line, deadline);
    host.join();
    ::close(pipe.writerEnd);
    const std::string got = readToEnd(pipe.hostEnd);
    ::close(pipe.hostEnd);
    const std::string filler(pipe.filled - 4096, 'x');
    const std::string expected = result == 0 ? filler + line : filler;
    if (result == 0) ++written;
    if (result == ETIMEDOUT) ++refused;
    if (got != expected || (result != 0 && result != ETIMEDOUT)) {
      if (wrong++ == 0) {
        firstWrong = "trial " + std::to_string(trial) + ", the host reading " +
                     std::to_string(offset.count()) + " µs from the deadline: answer " +
                     std::strerror(result) + ", the pipe holding " +
                     (got.size() > filler.size() ? "the line" : "no line");
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "first: " << firstWrong;
  // Both answers came up, so the trials met the deadline from either side.
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  RecordProperty("written", written);
  RecordProperty("refused", refused);
}

// A terminal with little room blocks a write of one whole piece in the kernel.
// Begun before the deadline and taken once the host reads soon after it, the
// line is on the terminal: the answer must be 0, not ETIMEDOUT.
TEST_F(BoundedOutputTest, AWriteUnderWayAtTheDeadlineIsAnsweredByItsOutcome) {
  TerminalHost terminal;
  terminal.fill();
  terminal.makeLittleRoom();
  const std::string line = std::string(PIPE_BUF - 1, 'a') + "\n";
  const auto deadline = steady_clock::now() + 300ms;
  auto call = std::async(std::launch::async,
                         [&] { return writeWithin(terminal.descriptor(), line, deadline); });
  std::this_thread::sleep_until(deadline + 50ms);
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout)
      << "answered at the deadline although its write was under way";
  const std::string got = receiveAtLeast(terminal, line.size() + 1);  // the terminal writes CR LF
  ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(got, line.substr(0, line.size() - 1) + "\r\n");
}

TEST_F(BoundedOutputTest, LinesWrittenTogetherShareOneDeadline) {
  std::vector<std::string> lines;
  lines.reserve(30);
  for (int n = 0; n < 30; ++n) lines.push_back("vesk-smc-sim: problem " + std::to_string(n) + "\n");
  std::string all;
  for (const std::string& line : lines) all += line;

  PipeHost reading;
  EXPECT_EQ(writeEachWithin(reading.descriptor(), lines, steady_clock::now() + kPatience), 0);
  EXPECT_EQ(reading.received(), all) << "a pipe with room";

  // A bound per line would hold the caller thirty times as long.
  PipeHost full;
  full.fill();
  constexpr auto kBound = 300ms;
  const auto start = steady_clock::now();
  EXPECT_EQ(writeEachWithin(full.descriptor(), lines, start + kBound), ETIMEDOUT);
  EXPECT_LT(steady_clock::now() - start, 10 * kBound) << "a full pipe nobody reads";
  EXPECT_EQ(full.received(), "") << "a full pipe nobody reads";

  PipeHost gone;
  gone.goAway();
  EXPECT_EQ(writeEachWithin(gone.descriptor(), lines, steady_clock::now() + kPatience), EPIPE);
}

TEST_F(BoundedOutputTest, AStreamWritesOnFlush) {
  PipeHost pipe;
  BoundedOutput buffer(pipe.descriptor(), 1000ms);
  std::ostream output(&buffer);
  output << "fan 0 returned to automatic" << '\n' << std::flush;
  EXPECT_TRUE(output.good());
  EXPECT_EQ(pipe.received(), "fan 0 returned to automatic\n");
}

TEST_F(BoundedOutputTest, AStreamThatCouldNotWriteTurnsBadAndStaysBad) {
  PipeHost pipe;
  pipe.fill();
  BoundedOutput buffer(pipe.descriptor(), 100ms);
  std::ostream output(&buffer);
  output << "authorized\n" << std::flush;
  EXPECT_TRUE(output.bad());
  // A host that starts reading afterwards does not get a late word.
  EXPECT_EQ(pipe.received(), "");
  output.clear();
  output << "late\n" << std::flush;
  EXPECT_TRUE(output.bad());
  EXPECT_EQ(pipe.received(), "");
}

}  // namespace
}  // namespace vesk::streams
