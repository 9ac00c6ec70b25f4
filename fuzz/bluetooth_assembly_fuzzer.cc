// The receiver's reassembly fed a sequence of pages: the true pages of a
// payload, altered copies of them, and pages made up from the input.
//
// Invariants: a refused page changes nothing; an accepted page continues the
// data exactly (its offset is the length so far, it carries 192 bytes or the
// whole remainder, and its total agrees with every earlier page); the data
// never outgrows the total; once complete, every further page is refused;
// the true next page is always accepted; and when only true pages were
// accepted, a complete assembly holds exactly the payload.
#include <algorithm>
#include <string>

#include "enrollment/enrollment.h"
#include "fuzz_input.h"

namespace {

using namespace vesk::bluetooth::BluetoothEnrollment;

Page TruePage(const Bytes& payload, std::int64_t offset) {
  const auto length = static_cast<std::int64_t>(payload.size());
  const std::int64_t end = std::min(offset + pageSize, length);
  return Page(offset, length, Bytes(payload.begin() + offset, payload.begin() + end));
}

std::string Describe(const Page& page) {
  return "page offset " + std::to_string(page.offset) + " total " + std::to_string(page.total) +
         " size " + std::to_string(page.data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  const std::int64_t length = 1 + static_cast<std::int64_t>(input.u32() % maximumSize);
  Bytes payload(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 7 + 3);

  // A receiver may start from bytes it already holds; they count as data.
  Assembly assembly;
  if (input.flag()) {
    const auto pages = static_cast<std::int64_t>(input.byte()) % (length / pageSize + 1);
    assembly = Assembly(Bytes(payload.begin(), payload.begin() + pages * pageSize));
  }
  bool honest = true;  // every byte in the assembly came from a true page
  bool complete = false;

  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    const auto held = static_cast<std::int64_t>(assembly.data.size());
    const bool at_true_point =
        honest && held < length && (!assembly.total() || *assembly.total() == length);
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
      case 2: {  // a page made up from the input
        const auto offset = static_cast<std::int64_t>(input.u64());
        const auto total = static_cast<std::int64_t>(input.u64());
        page = Page(offset, total, input.bytes(input.byte()));
        break;
      }
      case 3: {  // a page at a true offset, carrying bytes of the input
        const std::int64_t offset = std::min(held, length - 1);
        const std::int64_t want = std::min(pageSize, length - offset);
        page = Page(offset, length, input.bytes(static_cast<std::size_t>(want)));
        is_true = page == TruePage(payload, offset) && offset == held;
        break;
      }
    }

    const Bytes before = assembly.data;
    const auto total_before = assembly.total();
    auto appended = assembly.append(page);
    if (!appended) {
      FUZZ_CHECK(appended.error() == Failure::malformed);
      FUZZ_CHECK(assembly.data == before && assembly.total() == total_before,
                 "a refused page changed the assembly: " + Describe(page));
      FUZZ_CHECK(!(is_true && at_true_point), "the true next page was refused: " + Describe(page));
      continue;
    }
    FUZZ_CHECK(!complete, "a page was accepted after completion: " + Describe(page));
    FUZZ_CHECK(page.offset == static_cast<std::int64_t>(before.size()), Describe(page));
    FUZZ_CHECK(page.total >= 1 && page.total <= maximumSize, Describe(page));
    FUZZ_CHECK(!total_before || *total_before == page.total, Describe(page));
    FUZZ_CHECK(
        static_cast<std::int64_t>(page.data.size()) == std::min(pageSize, page.total - page.offset),
        Describe(page));
    FUZZ_CHECK(assembly.total() == page.total);
    FUZZ_CHECK(assembly.data.size() == before.size() + page.data.size() &&
                   std::equal(before.begin(), before.end(), assembly.data.begin()) &&
                   std::equal(page.data.begin(), page.data.end(),
                              assembly.data.begin() + static_cast<std::ptrdiff_t>(before.size())),
               "the data does not continue with the page: " + Describe(page));
    FUZZ_CHECK(static_cast<std::int64_t>(assembly.data.size()) <= *assembly.total());
    FUZZ_CHECK(*appended == (static_cast<std::int64_t>(assembly.data.size()) == *assembly.total()));
    honest = honest && is_true;
    complete = *appended;
    if (complete && honest) FUZZ_CHECK(assembly.data == payload, "true pages rebuilt other bytes");
  }
  return 0;
}
