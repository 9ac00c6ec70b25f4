// The IoKit of a Linux machine: the framework does not exist, so matching
// works but finds no service, and every call on an object is answered as
// unsupported. It keeps no state and is safe to use from a root program.
#ifndef VESK_FAN_HELPER_PLATFORM_LINUX_IOKIT_H_
#define VESK_FAN_HELPER_PLATFORM_LINUX_IOKIT_H_

#include "platform/iokit.h"

namespace vesk::smc {

class LinuxIoKit final : public IoKit {
 public:
  std::optional<Matching> service_matching(std::string_view class_name) override;
  IoObject get_matching_service(IoObject main_port, Matching matching) override;
  OpenedConnection service_open(IoObject service, std::uint32_t type) override;
  IoReturn object_release(IoObject object) override;
  IoReturn connect_call_struct_method(IoObject connection, std::uint32_t selector,
                                      std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output,
                                      std::size_t& output_size) override;
  IoReturn service_close(IoObject connection) override;
};

}  // namespace vesk::smc

#endif  // VESK_FAN_HELPER_PLATFORM_LINUX_IOKIT_H_
