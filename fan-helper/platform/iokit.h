// The IOKit operations that SMC access needs, in our own terms.
//
// Only the calls that open the AppleSMC user client, exchange one structure
// with it and close it again are declared here. The real framework sits behind
// this interface on macOS; on Linux the backend finds no AppleSMC service, and
// tests and the simulated machine bring their own implementations.
//
// Handles are the framework's 32-bit object names: 0 never names an object.
// An IoKit is used from one thread and must outlive every connection opened
// through it.
#ifndef VESK_FAN_HELPER_PLATFORM_IOKIT_H_
#define VESK_FAN_HELPER_PLATFORM_IOKIT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::smc {

// A service, connection or port name; 0 means none.
using IoObject = std::uint32_t;
// The framework's return code; 0 is success, failures have the top bit set.
using IoReturn = std::int32_t;

inline constexpr IoReturn kIoReturnSuccess = 0;
inline constexpr IoObject kIoMainPortDefault = 0;

// Framework failure codes that our own backends and fakes answer with.
inline constexpr IoReturn kIoReturnError = static_cast<IoReturn>(0xE00002BCu);
inline constexpr IoReturn kIoReturnBadArgument = static_cast<IoReturn>(0xE00002C2u);
inline constexpr IoReturn kIoReturnUnsupported = static_cast<IoReturn>(0xE00002C7u);

// A description of the services to look for; consumed by the lookup that
// takes it.
struct Matching {
  std::string class_name;
};

// What opening a user client gave: the return code and the connection
// (meaningful only when the code is 0, and even then possibly 0).
struct OpenedConnection {
  IoReturn code = kIoReturnError;
  IoObject connection = 0;
};

class IoKit {
 public:
  virtual ~IoKit() = default;

  // A matching description for services of `class_name`, or nothing when the
  // framework cannot build one.
  virtual std::optional<Matching> service_matching(std::string_view class_name) = 0;

  // The first service that `matching` describes, looked up through
  // `main_port`; 0 when there is none. Consumes `matching`. The caller owns
  // the returned reference and releases it with object_release.
  virtual IoObject get_matching_service(IoObject main_port, Matching matching) = 0;

  // Opens a user client of `service` for the current task with connection
  // type `type`. The caller closes a non-zero connection with service_close.
  virtual OpenedConnection service_open(IoObject service, std::uint32_t type) = 0;

  // Drops the caller's reference to `object`.
  virtual IoReturn object_release(IoObject object) = 0;

  // One structure exchange with the user client: `input` goes to method
  // `selector`; the reply lands in `output`, and `output_size` (its capacity
  // on entry) holds the number of bytes written back on return.
  virtual IoReturn connect_call_struct_method(IoObject connection, std::uint32_t selector,
                                              std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output,
                                              std::size_t& output_size) = 0;

  // Closes a connection from service_open. Its result carries no decision.
  virtual IoReturn service_close(IoObject connection) = 0;
};

}  // namespace vesk::smc

#endif  // VESK_FAN_HELPER_PLATFORM_IOKIT_H_
