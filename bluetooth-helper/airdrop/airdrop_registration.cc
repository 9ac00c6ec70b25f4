/*
 * Checks a setup link, offers it to the system's send-via-AirDrop sharing service, and reports a
 * single final outcome through the report callback before asking the application to terminate.
 * make() refuses bad links before any object exists. start() looks up the service, registers
 * itself as delegate, activates the application, hands the link over, reports "ready" and
 * schedules a timeout. Every ending goes through end(): an unusable service, cancel(), the
 * delegate's success or failure callback, or the timer. Its finished_ flag lets only the first of
 * these report and terminate.
 */
#include "airdrop/airdrop_registration.h"

#include <uriparser/Uri.h>

namespace vesk::bluetooth {
namespace {

constexpr std::string_view kReadyMessage =
    "Choose your iPhone in AirDrop, then tap Accept on the iPhone.";
constexpr std::string_view kSharedMessage =
    "Connection link sent. Vesk will check your Mac on the iPhone.";
constexpr std::string_view kFailedMessage =
    "Not sent. Keep your iPhone unlocked and allow AirDrop receiving, then try again.";
constexpr std::string_view kUnavailableMessage =
    "AirDrop cannot send this connection link. Use the QR button to connect.";
constexpr std::string_view kExpiredMessage = "Sending stopped. Tap Send Again to try again.";

// Turns a uriparser range into a view over the parsed input. A component whose pointers are null
// becomes an empty view, so comparing it with a required name simply fails.
std::string_view rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

bool isSetupLink(std::string_view link) {
  UriUriA uri;
  const char* error = nullptr;
  // The whole view must parse as exactly one URI. On a parse error the function returns before
  // anything exists that would need uriFreeUriMembersA.
  if (uriParseSingleUriExA(&uri, link.data(), link.data() + link.size(), &error) != URI_SUCCESS) {
    return false;
  }
  const bool ok = rangeText(uri.scheme) == "veskremote" && rangeText(uri.hostText) == "setup";
  uriFreeUriMembersA(&uri);
  return ok;
}

}  // namespace

std::expected<std::shared_ptr<AirDropRegistration>, PlatformError> AirDropRegistration::make(
    std::string_view link, Report report, SharingServices& services, Application& application) {
  // The length limit is checked first, so a link over 16384 bytes is never parsed.
  if (link.size() > kMaximumLinkBytes || !isSetupLink(link)) {
    return std::unexpected(PlatformError{std::string(kRegistrationErrorDomain), 1, {}});
  }
  // Built with new because the constructor is private and std::make_shared cannot reach it.
  // Ownership by a shared_ptr is what lets start() call weak_from_this().
  return std::shared_ptr<AirDropRegistration>(
      new AirDropRegistration(std::string(link), std::move(report), services, application));
}

AirDropRegistration::AirDropRegistration(std::string link, Report report, SharingServices& services,
                                         Application& application)
    : link_(std::move(link)),
      report_(std::move(report)),
      services_(services),
      application_(application) {}

AirDropRegistration::~AirDropRegistration() {
  // Clears the delegate pointer that start() handed to the service. When start() never got that
  // far, service_ is empty and nothing is touched.
  if (service_) service_->setDelegate(nullptr);
}

void AirDropRegistration::start() {
  // Once a final event was reported the helper is on its way out; a start
  // queued behind a cancel must not offer the link after all.
  if (finished_ || started_) return;
  // Set before the lookup, so a second start() does nothing even when the first one ended with an
  // error.
  started_ = true;
  const std::vector<std::string> items{link_};
  auto service = services_.sharingServiceNamed(kSharingServiceNameSendViaAirDrop);
  // With no service, or one that refuses the items, the call ends with "error". It does not
  // activate the application or become a delegate.
  if (!service || !service->canPerformWithItems(items)) {
    end("error", kUnavailableMessage);
    return;
  }
  service_ = std::move(service);
  // The delegate is registered before the items are handed over, so the service's outcome
  // callbacks can reach this object.
  service_->setDelegate(this);
  application_.activate();
  service_->performWithItems(items);
  report_("ready", kReadyMessage);

  // The timer holds only a weak reference. It does not keep the sender alive, and if the sender is
  // gone when 180 seconds have passed, nothing is reported.
  std::weak_ptr<AirDropRegistration> weak = weak_from_this();
  application_.asyncAfter(kTimeout, [weak] {
    if (auto self = weak.lock()) self->end("expired", kExpiredMessage);
  });
}

void AirDropRegistration::cancel() {
  end("expired", kExpiredMessage);
}

void AirDropRegistration::didShareItems(SharingService&) {
  end("complete", kSharedMessage);
}

void AirDropRegistration::didFailToShareItems(SharingService&, const PlatformError&) {
  end("error", kFailedMessage);
}

void AirDropRegistration::end(std::string_view event, std::string_view message) {
  // Every ending path calls end(), and only the first call reports and terminates. Later success,
  // failure, cancel or timer calls return here.
  if (finished_) return;
  finished_ = true;
  report_(event, message);
  application_.terminate();
}

}  // namespace vesk::bluetooth
