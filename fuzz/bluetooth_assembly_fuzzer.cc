// The receiver's reassembly fed a sequence of pages: the true pages of a
// payload, altered copies of them, and pages made up from the input.
//
// The verdict is this target's own model of the assembly (what it holds and
// the total it was told): a page is taken exactly when its total is 1 to
// 16384 and agrees with the total told before, its offset is the number of
// bytes held, and it carries 192 bytes, or the whole remainder when less is
// left (never nothing). Invariants: the code takes exactly the pages the
// model takes; a refused page changes nothing; an accepted page continues the
// data exactly, and append says whether the total is now reached; and when
// only true pages were taken, a complete assembly holds exactly the payload.
#include <algorithm>
#include <string>

#include "enrollment/enrollment.h"
#include "fuzz_input.h"

namespace {

using namespace vesk::bluetooth::BluetoothEnrollment;

constexpr std::int64_t kPageBytes = 192;
constexpr std::int64_t kLargestPayload = 16384;

Page TruePage(const Bytes& payload, std::int64_t offset) {
  const auto length = static_cast<std::int64_t>(payload.size());
  const std::int64_t end = std::min(offset + kPageBytes, length);
  return Page(offset, length, Bytes(payload.begin() + offset, payload.begin() + end));
}

// Whether the model takes `page` after `held` bytes, with `total` the total
// told by the first page taken.
bool Takes(const Page& page, std::int64_t held, std::optional<std::int64_t> total) {
  if (page.total < 1 || page.total > kLargestPayload) return false;
  if (total && page.total != *total) return false;
  if (page.offset != held || page.data.empty()) return false;
  const std::int64_t remainder = page.total - page.offset;
  const auto size = static_cast<std::int64_t>(page.data.size());
  return remainder >= kPageBytes ? size == kPageBytes : size == remainder;
}

std::string Describe(const Page& page) {
  return "page offset " + std::to_string(page.offset) + " total " + std::to_string(page.total) +
         " size " + std::to_string(page.data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  const std::int64_t length = 1 + static_cast<std::int64_t>(input.u32() % kLargestPayload);
  Bytes payload(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 7 + 3);

  // A receiver may start from bytes it already holds; they count as data.
  Assembly assembly;
  if (input.flag()) {
    const auto pages = static_cast<std::int64_t>(input.byte()) % (length / kPageBytes + 1);
    assembly = Assembly(Bytes(payload.begin(), payload.begin() + pages * kPageBytes));
  }
  Bytes held_model = assembly.data;
  std::optional<std::int64_t> total_model;
  bool honest = true;  // every byte in the assembly came from a true page
  bool complete = false;

  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    const auto held = static_cast<std::int64_t>(held_model.size());
    Page page(0, 0, {});
    bool is_true = false;
    switch (op % 4) {
      case 0:  // the true next page
        page = TruePage(payload, std::min(held, length - 1));
        is_true = page.offset == held;
        break;
      case 1: {  // a true page with one field altered
        page = TruePage(payload, std::min(held, length - 1));
        const auto delta = static_cast<std::int64_t>(static_cast<std::int8_t>(input.byte()));
        switch (input.byte() % 3) {
          case 0:
            page.offset += delta;
            break;
          case 1:
            page.total += delta;
            break;
          case 2:
            page.data.resize(static_cast<std::size_t>(
                std::max<std::int64_t>(0, static_cast<std::int64_t>(page.data.size()) + delta)));
            break;
        }
        is_true = page == TruePage(payload, std::min(held, length - 1)) && page.offset == held;
        break;
      }
      case 2: {  // a page made up from the input, near the edges or anywhere
        const std::uint8_t how = input.byte();
        const auto near = [&input](std::int64_t at) {
          return at + static_cast<std::int8_t>(input.byte());
        };
        std::int64_t offset = held;
        if ((how & 3) == 1) offset = near(held);
        if ((how & 3) >= 2) offset = static_cast<std::int64_t>(input.u64());
        std::int64_t total = length;
        if ((how >> 2 & 3) == 1) total = near(length);
        if ((how >> 2 & 3) == 2) total = static_cast<std::int64_t>(input.u64());
        if ((how >> 2 & 3) == 3) total = near(kLargestPayload);
        page = Page(offset, total, input.bytes(input.byte()));
        break;
      }
      case 3: {  // a page at a true offset, carrying bytes of the input
        const std::int64_t offset = std::min(held, length - 1);
        const std::int64_t want = std::min(kPageBytes, length - offset);
        page = Page(offset, length, input.bytes(static_cast<std::size_t>(want)));
        is_true = page == TruePage(payload, offset) && offset == held;
        break;
      }
    }

    const bool takes = Takes(page, held, total_model);
    auto appended = assembly.append(page);
    FUZZ_CHECK(appended.has_value() == takes,
               std::string(takes ? "refused " : "took ") + Describe(page) + " after " +
                   std::to_string(held) + " bytes of " +
                   (total_model ? std::to_string(*total_model) : std::string("an unknown total")));
    if (!appended) {
      FUZZ_CHECK(appended.error() == Failure::malformed);
      FUZZ_CHECK(assembly.data == held_model && assembly.total() == total_model,
                 "a refused page changed the assembly: " + Describe(page));
      continue;
    }
    FUZZ_CHECK(!complete, "a page was accepted after completion: " + Describe(page));
    held_model.insert(held_model.end(), page.data.begin(), page.data.end());
    total_model = page.total;
    FUZZ_CHECK(assembly.data == held_model,
               "the data does not continue with the page: " + Describe(page));
    FUZZ_CHECK(assembly.total() == total_model, "the assembly holds another total");
    FUZZ_CHECK(*appended == (static_cast<std::int64_t>(held_model.size()) == *total_model),
               "append's answer is wrong after " + Describe(page));
    honest = honest && is_true;
    complete = *appended;
    if (complete && honest) FUZZ_CHECK(assembly.data == payload, "true pages rebuilt other bytes");
  }
  return 0;
}
