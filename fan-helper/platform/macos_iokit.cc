#include "platform/macos_iokit.h"

#include <IOKit/IOKitLib.h>
#include <mach/mach.h>

#include <algorithm>

namespace vesk::smc {

static_assert(sizeof(IoObject) == sizeof(io_object_t));
static_assert(sizeof(IoReturn) == sizeof(kern_return_t));

std::optional<Matching> MacIoKit::service_matching(std::string_view class_name) {
  // A class name with a NUL inside could not reach the framework intact.
  if (class_name.find('\0') != std::string_view::npos) return std::nullopt;
  return Matching{std::string(class_name)};
}

IoObject MacIoKit::get_matching_service(IoObject main_port, Matching matching) {
  CFMutableDictionaryRef dictionary = IOServiceMatching(matching.class_name.c_str());
  if (dictionary == nullptr) return 0;
  // The lookup consumes the dictionary's one reference, found or not.
  return IOServiceGetMatchingService(static_cast<mach_port_t>(main_port), dictionary);
}

OpenedConnection MacIoKit::service_open(IoObject service, std::uint32_t type) {
  io_connect_t connection = 0;
  kern_return_t code = IOServiceOpen(service, mach_task_self(), type, &connection);
  return {static_cast<IoReturn>(code), static_cast<IoObject>(connection)};
}

IoReturn MacIoKit::object_release(IoObject object) {
  return static_cast<IoReturn>(IOObjectRelease(object));
}

IoReturn MacIoKit::connect_call_struct_method(IoObject connection, std::uint32_t selector,
                                              std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output,
                                              std::size_t& output_size) {
  // The driver may write as much as it is told there is room for: never more
  // than the buffer really holds.
  size_t written = std::min(output_size, output.size());
  kern_return_t code = IOConnectCallStructMethod(connection, selector, input.data(), input.size(),
                                                 output.data(), &written);
  output_size = written;
  return static_cast<IoReturn>(code);
}

IoReturn MacIoKit::service_close(IoObject connection) {
  return static_cast<IoReturn>(IOServiceClose(connection));
}

}  // namespace vesk::smc
