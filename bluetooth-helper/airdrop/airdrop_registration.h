// Offers the setup link to the system's AirDrop service and reports exactly one
// final event ("complete", "error" or "expired"), then ends the process.
//
// Ownership and thread: held by a shared_ptr for the whole run. Everything,
// start, cancel, the sharing callbacks and the 180-second timer, runs on the
// main queue; `finished` is the one guard against a second final event. The
// timer holds the sender weakly. The services, the Application and the report
// callback must outlive it.
#ifndef VESK_BLUETOOTH_HELPER_AIRDROP_AIRDROP_REGISTRATION_H_
#define VESK_BLUETOOTH_HELPER_AIRDROP_AIRDROP_REGISTRATION_H_

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/application.h"
#include "platform/platform_error.h"
#include "platform/sharing_service.h"

namespace vesk::bluetooth {

inline constexpr std::string_view kRegistrationErrorDomain = "VeskRegistration";

class AirDropRegistration : public SharingServiceDelegate,
                            public std::enable_shared_from_this<AirDropRegistration> {
 public:
  using Report = std::function<void(std::string_view event, std::string_view message)>;

  static constexpr std::size_t kMaximumLinkBytes = 16384;
  static constexpr double kTimeout = 180.0;

  // Accepts a link of at most 16384 bytes that parses as an RFC 3986 URI with
  // the scheme exactly "veskremote" and the host exactly "setup"; otherwise the
  // error ("VeskRegistration", 1) and nothing is reported.
  static std::expected<std::shared_ptr<AirDropRegistration>, PlatformError> make(
      std::string_view link, Report report, SharingServices& services, Application& application);

  AirDropRegistration(const AirDropRegistration&) = delete;
  AirDropRegistration& operator=(const AirDropRegistration&) = delete;
  ~AirDropRegistration() override;

  void start();
  // Ends with "expired"; does nothing after a final event.
  void cancel();

  void didShareItems(SharingService& service) override;
  void didFailToShareItems(SharingService& service, const PlatformError& error) override;

  const std::string& link() const { return link_; }
  bool finished() const { return finished_; }

 private:
  AirDropRegistration(std::string link, Report report, SharingServices& services,
                      Application& application);

  // Reports the final event unless one was reported before, then ends the helper.
  void end(std::string_view event, std::string_view message);

  std::string link_;  // checked at construction
  Report report_;
  std::shared_ptr<SharingService> service_;
  bool finished_ = false;
  bool started_ = false;

  SharingServices& services_;
  Application& application_;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_AIRDROP_AIRDROP_REGISTRATION_H_
