// An IoKit for tests: it records every call in order and answers from knobs
// the test sets beforehand. Structure calls go to a test-supplied driver.
//
// Each recorded call is one line of text ("service_open service=0x1234
// type=0"); the request bytes of structure calls are kept in full so tests can
// check a record byte by byte. Not thread-safe; one test, one fake.
#ifndef VESK_FAN_HELPER_PLATFORM_FAKE_IOKIT_H_
#define VESK_FAN_HELPER_PLATFORM_FAKE_IOKIT_H_

#include <functional>
#include <vector>

#include "platform/iokit.h"

namespace vesk::smc {

class FakeIoKit final : public IoKit {
 public:
  // What the driver hands back for one structure call: the return code and
  // the reply bytes (at most the caller's capacity of them are delivered, and
  // their count becomes the output size).
  struct Reply {
    IoReturn code = kIoReturnSuccess;
    std::vector<std::uint8_t> bytes;
  };
  using Driver = std::function<Reply(std::uint32_t selector, std::span<const std::uint8_t> input)>;

  // Knobs.
  bool matching_fails = false;            // service_matching gives nothing
  IoObject service = 0x1234;              // 0: no matching service
  IoReturn open_code = kIoReturnSuccess;  // what service_open returns
  IoObject connection = 0x5678;           // the connection service_open gives
  Driver driver;                          // unset: every call fails with kIoReturnError

  // Records.
  std::vector<std::string> calls;
  std::vector<std::vector<std::uint8_t>> requests;  // input of each structure call

  // The number of recorded calls whose line begins with `operation`.
  int count(std::string_view operation) const;
  // Whether every service reference and connection handed out was given back.
  bool balanced() const { return open_services_ == 0 && open_connections_ == 0; }

  std::optional<Matching> service_matching(std::string_view class_name) override;
  IoObject get_matching_service(IoObject main_port, Matching matching) override;
  OpenedConnection service_open(IoObject service, std::uint32_t type) override;
  IoReturn object_release(IoObject object) override;
  IoReturn connect_call_struct_method(IoObject connection, std::uint32_t selector,
                                      std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output,
                                      std::size_t& output_size) override;
  IoReturn service_close(IoObject connection) override;

 private:
  int open_services_ = 0;
  int open_connections_ = 0;
};

}  // namespace vesk::smc

#endif  // VESK_FAN_HELPER_PLATFORM_FAKE_IOKIT_H_
