/*
 * Records every IoKit call as one text line in calls before looking at any knob, so calls that
 * fail are counted too. get_matching_service and service_open raise private counts of outstanding
 * references and connections. object_release and service_close lower those counts, but only for
 * the fake's own service and connection handles, and balanced() checks that both are back at zero.
 * Structure calls keep their input in requests and take their reply from driver.
 */
#include "platform/fake_iokit.h"

#include <fmt/format.h>

#include <algorithm>

namespace vesk::smc {

int FakeIoKit::count(std::string_view operation) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
    return call.starts_with(operation) &&
           (call.size() == operation.size() || call[operation.size()] == ' ');
  }));
}

std::optional<Matching> FakeIoKit::service_matching(std::string_view class_name) {
  calls.push_back(fmt::format("service_matching {}", class_name));
  if (matching_fails) return std::nullopt;
  return Matching{std::string(class_name)};
}

IoObject FakeIoKit::get_matching_service(IoObject main_port, Matching matching) {
  calls.push_back(
      fmt::format("get_matching_service port={} class={}", main_port, matching.class_name));
  // A zero service means none was found, and no release is owed for it.
  if (service != 0) ++open_services_;
  return service;
}

OpenedConnection FakeIoKit::service_open(IoObject service_object, std::uint32_t type) {
  calls.push_back(fmt::format("service_open service={:#x} type={}", service_object, type));
  // Only a successful, non-zero connection is owed a service_close.
  if (open_code == kIoReturnSuccess && connection != 0) ++open_connections_;
  return {open_code, connection};
}

IoReturn FakeIoKit::object_release(IoObject object) {
  calls.push_back(fmt::format("object_release {:#x}", object));
  // Releasing any other handle, or releasing once too often, leaves the count unchanged and never
  // below zero.
  if (object == service && open_services_ > 0) --open_services_;
  return kIoReturnSuccess;
}

IoReturn FakeIoKit::connect_call_struct_method(IoObject connection_object, std::uint32_t selector,
                                               std::span<const std::uint8_t> input,
                                               std::span<std::uint8_t> output,
                                               std::size_t& output_size) {
  calls.push_back(
      fmt::format("connect_call_struct_method connection={:#x} selector={} in={} out={}",
                  connection_object, selector, input.size(), output_size));
  requests.emplace_back(input.begin(), input.end());
  if (!driver) {
    output_size = 0;
    return kIoReturnError;
  }
  Reply reply = driver(selector, input);
  // A 40-byte reply with a 32-byte buffer and a declared capacity of 80 copies 32 bytes and sets
  // output_size to 32.
  std::size_t n = std::min({reply.bytes.size(), output.size(), output_size});
  std::copy_n(reply.bytes.begin(), n, output.begin());
  output_size = n;
  return reply.code;
}

IoReturn FakeIoKit::service_close(IoObject connection_object) {
  calls.push_back(fmt::format("service_close {:#x}", connection_object));
  if (connection_object == connection && open_connections_ > 0) --open_connections_;
  return kIoReturnSuccess;
}

}  // namespace vesk::smc
