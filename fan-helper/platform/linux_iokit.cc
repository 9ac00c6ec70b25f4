/*
 * Answers as a machine without the framework would. Matching succeeds, but the lookup always gives
 * 0, so callers stop before opening, and every call on an object returns kIoReturnUnsupported.
 */
#include "platform/linux_iokit.h"

namespace vesk::smc {

std::optional<Matching> LinuxIoKit::service_matching(std::string_view class_name) {
  return Matching{std::string(class_name)};
}

IoObject LinuxIoKit::get_matching_service(IoObject, Matching) {
  return 0;
}

OpenedConnection LinuxIoKit::service_open(IoObject, std::uint32_t) {
  return {kIoReturnUnsupported, 0};
}

IoReturn LinuxIoKit::object_release(IoObject) {
  return kIoReturnUnsupported;
}

IoReturn LinuxIoKit::connect_call_struct_method(IoObject, std::uint32_t,
                                                std::span<const std::uint8_t>,
                                                std::span<std::uint8_t>, std::size_t& output_size) {
  // No bytes were written, so the capacity passed in must not be left standing as a byte count.
  output_size = 0;
  return kIoReturnUnsupported;
}

IoReturn LinuxIoKit::service_close(IoObject) {
  return kIoReturnUnsupported;
}

}  // namespace vesk::smc
