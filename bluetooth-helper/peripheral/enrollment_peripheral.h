// The Bluetooth LE peripheral of one registration: draws the code, publishes
// the enrollment service, drives the Session with the phone's writes, serves
// pages, and ends the process itself with exactly one final event line.
//
// Ownership and thread: held by a shared_ptr for the whole run; it owns its
// peripheral manager and is that manager's delegate. Everything, the delegate
// callbacks and both timers, runs on the main queue. The timers hold it weakly
// and find `stopped` set after an earlier end. The Application and the event
// sink must outlive it.
#ifndef VESK_BLUETOOTH_HELPER_PERIPHERAL_ENROLLMENT_PERIPHERAL_H_
#define VESK_BLUETOOTH_HELPER_PERIPHERAL_ENROLLMENT_PERIPHERAL_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "configuration.h"
#include "enrollment/enrollment.h"
#include "event_line.h"
#include "platform/application.h"
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth {

// Numbers from 0 to 999999, uniformly distributed.
using CodeSource = std::function<std::uint32_t()>;

// The system's cryptographically secure source.
std::uint32_t secureCode();

// "%06d".
std::string formatCode(std::uint32_t number);

class EnrollmentPeripheral : public PeripheralManagerDelegate,
                             public std::enable_shared_from_this<EnrollmentPeripheral> {
 public:
  static constexpr std::size_t kNameCharacters = 80;
  static constexpr std::size_t kAdvertisedNameCharacters = 40;
  static constexpr std::size_t kMaximumRequestBytes = 128;
  static constexpr double kCompletionDelay = 1.0;

  // Fails with the session's failure when the link cannot be a payload; then
  // no manager exists and nothing was started. The request's name is taken
  // up to its first NUL, then cut to kNameCharacters for `info` and to
  // kAdvertisedNameCharacters for the advertisement.
  static std::expected<std::shared_ptr<EnrollmentPeripheral>, BluetoothEnrollment::Failure> make(
      const Configuration& configuration, BluetoothSystem& bluetooth, Application& application,
      Emit emit, const CodeSource& codes = secureCode);

  // Ends the registration with "error" and `message`.
  void finish(std::string_view message);

  void peripheralManagerDidUpdateState(PeripheralManager& manager) override;
  void didAddService(PeripheralManager& manager, const ServiceDescription& service,
                     const std::optional<PlatformError>& error) override;
  void didStartAdvertising(PeripheralManager& manager,
                           const std::optional<PlatformError>& error) override;
  void didReceiveWriteRequests(PeripheralManager& manager,
                               std::vector<AttRequest>& requests) override;
  void didReceiveReadRequest(PeripheralManager& manager, AttRequest& request) override;

  const std::string& code() const { return code_; }
  const std::string& name() const { return name_; }
  const std::string& advertisedName() const { return advertisedName_; }
  const BluetoothEnrollment::Session& session() const { return session_; }
  bool stopped() const { return stopped_; }

 private:
  EnrollmentPeripheral(BluetoothEnrollment::Session session, std::string name,
                       std::string advertisedName, std::string code, Application& application,
                       Emit emit);

  void end(std::string_view event, std::string_view message);

  std::unique_ptr<PeripheralManager> manager_;
  BluetoothEnrollment::Session session_;
  std::string name_;  // UTF-8 bytes served by `info`
  std::string advertisedName_;
  std::string code_;
  // What `response` serves, and to whom: the page of the last accepted write
  // (none after a completion or the end) and that write's central. Only that
  // central may read it, so a second phone never sees the first one's page.
  std::optional<std::string> reply_;
  std::optional<Uuid> owner_;
  bool stopped_ = false;

  Application& application_;
  Emit emit_;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PERIPHERAL_ENROLLMENT_PERIPHERAL_H_
