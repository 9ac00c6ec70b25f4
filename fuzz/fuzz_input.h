// What every fuzz target shares: a reader that turns libFuzzer's bytes into
// the choices a target makes, and the check that ends a run on a broken
// invariant.
//
// A target must stay deterministic for a given input, so that a saved input
// replays the same run: everything it decides comes from FuzzInput, never
// from the clock or a random source.
#ifndef VESK_FUZZ_FUZZ_INPUT_H_
#define VESK_FUZZ_FUZZ_INPUT_H_

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fuzz {

// Reads choices off the front of the input. Once the bytes run out every
// number reads as 0 and every byte string as empty, so a short input is
// still a complete run.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }
  std::size_t remaining() const { return size_ - offset_; }

  std::uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
  bool flag() { return (byte() & 1) != 0; }

  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return value;
  }

  std::uint64_t u64() { return static_cast<std::uint64_t>(u32()) << 32 | u32(); }

  // Any double, NaNs, infinities and negative zero included.
  double any_double() { return std::bit_cast<double>(u64()); }

  // 0..bound-1; 0 when bound is 0.
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : u32() % bound; }

  std::string text(std::size_t count) {
    count = std::min(count, remaining());
    std::string out(reinterpret_cast<const char*>(data_ + offset_), count);
    offset_ += count;
    return out;
  }

  std::vector<std::uint8_t> bytes(std::size_t count) {
    count = std::min(count, remaining());
    std::vector<std::uint8_t> out(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return out;
  }

  // A byte string whose length is the next byte.
  std::string short_text() { return text(byte()); }

  std::string rest() { return text(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), as utf8proc decides it: an opinion independent of the
// parsers under test.
inline bool IsUtf8(std::string_view text) {
  const auto* next = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(next, left, &code);
    if (used <= 0) return false;
    next += used;
    left -= used;
  }
  return true;
}

[[noreturn]] inline void InvariantBroken(const char* condition, const char* file, int line,
                                         const std::string& detail) {
  std::fprintf(stderr, "\n==invariant== %s:%d: %s\n", file, line, condition);
  if (!detail.empty()) std::fprintf(stderr, "==invariant== %s\n", detail.c_str());
  // abort() is what libFuzzer treats as a crash: it saves the input and stops.
  std::abort();
}

}  // namespace vesk::fuzz

// Ends the run as a crash when `condition` does not hold. The optional
// second argument is a std::string with what a reader needs to see.
#define FUZZ_CHECK(condition, ...)                                                             \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      ::vesk::fuzz::InvariantBroken(#condition, __FILE__, __LINE__, std::string{__VA_ARGS__}); \
    }                                                                                          \
  } while (false)

#endif  // VESK_FUZZ_FUZZ_INPUT_H_
