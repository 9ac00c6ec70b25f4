// The IoKit of a Mac: the framework itself. Each operation is the one IOKit
// call of the same name, with the default main port and the current task as
// the framework expects them; what they return is passed back unchanged.
//
// The matching description is turned into the framework's dictionary only
// inside get_matching_service, which hands it straight to the lookup that
// consumes it, so no dictionary is ever left to release. Stateless; one thread.
#ifndef VESK_FAN_HELPER_PLATFORM_MACOS_IOKIT_H_
#define VESK_FAN_HELPER_PLATFORM_MACOS_IOKIT_H_

#include "platform/iokit.h"

namespace vesk::smc {

class MacIoKit final : public IoKit {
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

#endif  // VESK_FAN_HELPER_PLATFORM_MACOS_IOKIT_H_
