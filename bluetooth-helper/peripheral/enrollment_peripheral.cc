/*
 * Runs the Mac side of a Bluetooth enrollment as a peripheral: make() draws a six-digit code,
 * wraps the link in a session, creates the manager and arms an expiry timer. The manager's
 * callbacks then add the service once Bluetooth is on, advertise the trimmed name and emit "ready"
 * with the code. Each accepted write is paged through the session, and the resulting reply is
 * readable only by the central that wrote it. Every ending passes through end(), which acts once:
 * it stops the radio, emits one event and terminates the application.
 */
#include "peripheral/enrollment_peripheral.h"

#include <fmt/format.h>
#include <sodium.h>

#include "text/characters.h"

namespace vesk::bluetooth {
namespace BE = BluetoothEnrollment;

namespace {

constexpr std::string_view kReadyMessage = "Waiting for your iPhone…";
constexpr std::string_view kCompleteMessage =
    "Connection details sent. Your iPhone will verify this Mac over Tailscale.";
constexpr std::string_view kExpiredMessage =
    "Registration expired. Start Bluetooth registration again.";
constexpr std::string_view kLockedMessage = "Too many incorrect codes. Start a new registration.";

// States without their own text get the generic message.
std::string_view stateMessage(ManagerState state) {
  switch (state) {
    case ManagerState::resetting:
      return "Bluetooth restarted. Start registration again.";
    case ManagerState::unsupported:
      return "Bluetooth registration is unavailable on this Mac.";
    case ManagerState::unauthorized:
      return "Allow Vesk in System Settings > Privacy & Security > Bluetooth.";
    case ManagerState::poweredOff:
      return "Turn on Bluetooth on this Mac, then try again.";
    default:
      return "Bluetooth is unavailable. Try again.";
  }
}

ServiceDescription enrollmentService() {
  return ServiceDescription{BE::uuidOf(BE::service),
                            true,
                            {
                                {BE::uuidOf(BE::info), kPropertyRead, kPermissionReadable},
                                {BE::uuidOf(BE::request), kPropertyWrite,
                                 kPermissionWriteable | kPermissionWriteEncryptionRequired},
                                {BE::uuidOf(BE::response), kPropertyRead,
                                 kPermissionReadable | kPermissionReadEncryptionRequired},
                            }};
}

}  // namespace

std::uint32_t secureCode() {
  // The function-local static runs sodium_init() once, before the first randombytes_uniform(),
  // which returns 0 to 999999 without modulo bias.
  static const int ready = sodium_init();
  (void)ready;
  return randombytes_uniform(1000000);
}

std::string formatCode(std::uint32_t number) {
  // Zero-padded to six digits: 42 becomes "000042".
  return fmt::format("{:06d}", number);
}

std::expected<std::shared_ptr<EnrollmentPeripheral>, BE::Failure> EnrollmentPeripheral::make(
    const Configuration& configuration, BluetoothSystem& bluetooth, Application& application,
    Emit emit, const CodeSource& codes) {
  std::string code = formatCode(codes());
  BE::Bytes payload(configuration.link.begin(), configuration.link.end());
  auto session = BE::Session::create(std::move(payload), code, application.uptime());
  // Fails before any manager or timer exists, so nothing needs undoing.
  if (!session) return std::unexpected(session.error());

  // The advertised name reaches the radio as a D-Bus (or C) string, which
  // ends at a NUL; the name `info` serves ends there too, so the phone's list
  // and its setup screen never disagree and no byte after the NUL goes out.
  const std::string_view name =
      std::string_view(configuration.name).substr(0, configuration.name.find('\0'));
  // Owned by a shared_ptr so timers can hold weak pointers; info serves up to kNameCharacters
  // characters and the advertisement up to kAdvertisedNameCharacters, both cut from the same
  // trimmed name.
  std::shared_ptr<EnrollmentPeripheral> peripheral(
      new EnrollmentPeripheral(std::move(*session), text::firstCharacters(name, kNameCharacters),
                               text::firstCharacters(name, kAdvertisedNameCharacters),
                               std::move(code), application, std::move(emit)));
  // Made after the peripheral exists, since the manager is handed it for its callbacks.
  peripheral->manager_ = bluetooth.makePeripheralManager(*peripheral);

  std::weak_ptr<EnrollmentPeripheral> weak = peripheral;
  // A peripheral already gone skips the expiry, and one that has already ended ignores it in
  // end().
  application.asyncAfter(BE::lifetime, [weak] {
    if (auto self = weak.lock()) self->end("expired", kExpiredMessage);
  });
  return peripheral;
}

EnrollmentPeripheral::EnrollmentPeripheral(BE::Session session, std::string name,
                                           std::string advertisedName, std::string code,
                                           Application& application, Emit emit)
    : session_(std::move(session)),
      name_(std::move(name)),
      advertisedName_(std::move(advertisedName)),
      code_(std::move(code)),
      application_(application),
      emit_(std::move(emit)) {}

void EnrollmentPeripheral::finish(std::string_view message) {
  end("error", message);
}

void EnrollmentPeripheral::end(std::string_view event, std::string_view message) {
  // Expiry, lockout, a state change and completion can each reach here; only the first emits and
  // terminates.
  if (stopped_) return;
  stopped_ = true;
  // Without a reply, later reads of the response are refused.
  reply_.reset();
  if (manager_) {
    manager_->stopAdvertising();
    manager_->removeAllServices();
  }
  emit_(event, message, std::nullopt);
  application_.terminate();
}

void EnrollmentPeripheral::peripheralManagerDidUpdateState(PeripheralManager& manager) {
  const ManagerState state = manager.state();
  // An unknown state changes nothing; the run waits for the next update.
  if (state == ManagerState::unknown) return;
  if (state == ManagerState::poweredOn) {
    manager.addService(enrollmentService());
    return;
  }
  finish(stateMessage(state));
}

void EnrollmentPeripheral::didAddService(PeripheralManager& manager,
                                         const ServiceDescription& service,
                                         const std::optional<PlatformError>& error) {
  if (error) {
    finish("Could not prepare Bluetooth registration.");
    return;
  }
  manager.startAdvertising(AdvertisementData{{service.type}, advertisedName_});
}

void EnrollmentPeripheral::didStartAdvertising(PeripheralManager&,
                                               const std::optional<PlatformError>& error) {
  if (error) {
    finish("Could not advertise this Mac over Bluetooth.");
    return;
  }
  // The only event that carries the code.
  emit_("ready", kReadyMessage, std::string_view(code_));
}

void EnrollmentPeripheral::didReceiveWriteRequests(PeripheralManager& manager,
                                                   std::vector<AttRequest>& requests) {
  if (requests.empty()) return;
  const AttRequest& first = requests.front();
  std::optional<BE::Request> request;
  // Only one write at offset 0 to the request characteristic, with a value of at most
  // kMaximumRequestBytes, is parsed; queued or long writes, other characteristics and JSON that
  // does not parse are all answered invalidAttributeValueLength.
  if (requests.size() == 1 && first.offset == 0 &&
      first.characteristic == BE::uuidOf(BE::request) && first.value &&
      first.value->size() <= kMaximumRequestBytes) {
    request = BE::Request::fromJson(
        std::string_view(reinterpret_cast<const char*>(first.value->data()), first.value->size()));
  }
  if (!request) {
    manager.respond(first, AttResult::invalidAttributeValueLength);
    return;
  }

  auto answer = session_.page(*request, first.central, application_.uptime());
  if (!answer) {
    manager.respond(first, AttResult::insufficientAuthorization);
    // A refused page answers insufficientAuthorization; once the session is locked, the run ends
    // with the lockout message.
    if (session_.locked()) finish(kLockedMessage);
    return;
  }
  // reply_ is the page's JSON, or empty when the answer holds no page.
  reply_ = answer->transform([](const BE::Page& page) { return page.toJson(); });
  // Later reads of the response must come from this central.
  owner_ = first.central;
  manager.respond(first, AttResult::success);

  if (session_.completed()) {
    // Advertising stops now, while the run ends only after kCompletionDelay.
    manager.stopAdvertising();
    std::weak_ptr<EnrollmentPeripheral> weak = weak_from_this();
    application_.asyncAfter(kCompletionDelay, [weak] {
      if (auto self = weak.lock()) self->end("complete", kCompleteMessage);
    });
  }
}

void EnrollmentPeripheral::didReceiveReadRequest(PeripheralManager& manager, AttRequest& request) {
  const std::string* value = nullptr;
  if (request.characteristic == BE::uuidOf(BE::info)) {
    value = &name_;
  } else if (request.characteristic == BE::uuidOf(BE::response) && owner_ &&
             *owner_ == request.central && reply_ && !session_.completed()) {
    value = &*reply_;
  }
  if (value == nullptr) {
    manager.respond(request, AttResult::insufficientAuthorization);
    return;
  }
  // An offset equal to the size is valid and yields an empty value: for a 30-byte value, offset 22
  // returns the last 8 bytes, 30 returns none, and 31 is invalidOffset.
  if (request.offset < 0 || request.offset > static_cast<std::int64_t>(value->size())) {
    manager.respond(request, AttResult::invalidOffset);
    return;
  }
  request.value = std::vector<std::uint8_t>(value->begin() + request.offset, value->end());
  manager.respond(request, AttResult::success);
}

}  // namespace vesk::bluetooth
