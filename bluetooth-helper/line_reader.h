// Lines of standard input. The request reader and the input watch share one
// reader, so bytes read ahead for the request (say a cancel line written in
// the same write) are seen by the watch.
//
// Thread: one caller at a time. The entry reads the request on the main
// thread and only then hands the reader to the watch thread.
#ifndef VESK_BLUETOOTH_HELPER_LINE_READER_H_
#define VESK_BLUETOOTH_HELPER_LINE_READER_H_

#include <cstddef>
#include <string>

namespace vesk::bluetooth {

class LineReader {
 public:
  enum class Status { line, endOfInput, tooLong };
  struct Result {
    Status status;
    std::string text;  // the line without its line feed, for Status::line
  };

  // Does not own `fd`.
  explicit LineReader(int fd) : fd_(fd) {}

  // The bytes up to the next line feed, or up to the end of input when none
  // follows. A line longer than `maximum` bytes is tooLong as soon as that is
  // known, with at most maximum + 1 of its bytes held; the rest stays unread.
  // A read error counts as the end of input; on a non-blocking descriptor
  // this waits for data like a blocking one.
  Result readLine(std::size_t maximum);

  // Waits for the next line feed or the end of input, keeping nothing.
  void skipLine();

  // skipLine() without waiting: true when the line feed or the end of input
  // was already there. Otherwise false, with the bytes that were there
  // dropped, so a later skipLine() finishes the same line.
  bool trySkipLine();

 private:
  // Appends what one read(2) of at most `limit` bytes returns; false at the
  // end of input or on error.
  bool fill(std::size_t limit);

  // Drops what is buffered up to and including the first line feed and says
  // whether there was one; without one, the whole buffer belongs to the line
  // being skipped and goes too.
  bool dropBufferedLine();

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_LINE_READER_H_
