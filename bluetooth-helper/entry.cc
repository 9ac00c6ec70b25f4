#include "entry.h"

#include "airdrop/airdrop_registration.h"
#include "configuration.h"
#include "permission/permission.h"

namespace vesk::bluetooth {
namespace {

constexpr std::string_view kInvalidRequest = "Invalid Bluetooth registration configuration.";
constexpr std::string_view kCannotStart = "Could not start Bluetooth registration.";

std::optional<Configuration> readRequest(LineReader& input) {
  LineReader::Result line = input.readLine(kMaximumRequestLineBytes);
  if (line.status != LineReader::Status::line) return std::nullopt;
  auto configuration = Configuration::fromJson(line.text);
  if (!configuration || !configuration->link.starts_with(kSetupLinkPrefix)) return std::nullopt;
  return configuration;
}

int endWith(EntryEnvironment& environment, std::string_view message) {
  emit(environment.output, "error", message);
  environment.application.terminate();
  return 0;
}

int runPermissionMode(const std::string& mode, EntryEnvironment& environment) {
  auto bluetooth = environment.makeBluetooth();
  LineWriter writeLine = [&environment](std::string_view word) {
    std::string line(word);
    line.push_back('\n');
    environment.output(line);
  };
  if (mode == "status") {
    runStatusMode(*bluetooth, environment.application, writeLine);
  } else {
    runAuthorizeMode(*bluetooth, environment.application, writeLine);
  }
  return 0;
}

// The input watch: one more line, or the end of input, runs `cancel` on the
// main thread. A cancel that is already there (written with the request, or
// the input closed right after it) runs now, before the road's own first step
// on the main queue, so the host gets the same answer however fast the road is.
// False when no watch could be started: a run the host could not cancel is
// not begun.
bool watchInput(EntryEnvironment& environment, std::function<void()> cancel) {
  LineReader& input = environment.input;
  if (input.trySkipLine()) {
    cancel();
    return true;
  }
  Application& application = environment.application;
  return environment.startBackground([&input, &application, cancel = std::move(cancel)] {
    input.skipLine();
    application.async(cancel);
  });
}

}  // namespace

int helperMain(const std::vector<std::string>& arguments, EntryEnvironment& environment) {
  if (!arguments.empty() && (arguments[0] == "status" || arguments[0] == "authorize")) {
    return runPermissionMode(arguments[0], environment);
  }

  auto configuration = readRequest(environment.input);
  if (!configuration) return endWith(environment, kInvalidRequest);

  Application& application = environment.application;
  application.setAccessoryPolicy();
  Emit emitLine = [&environment](std::string_view event, std::string_view message,
                                 std::optional<std::string_view> code) {
    emit(environment.output, event, message, code);
  };

  if (configuration->wantsAirDrop()) {
    auto sender = AirDropRegistration::make(
        configuration->link,
        [emitLine](std::string_view event, std::string_view message) {
          emitLine(event, message, std::nullopt);
        },
        environment.sharing, application);
    if (!sender) return endWith(environment, kCannotStart);
    const std::shared_ptr<AirDropRegistration>& running = *sender;
    if (!watchInput(environment, [running] { running->cancel(); })) {
      return endWith(environment, kCannotStart);
    }
    application.async([running] { running->start(); });
    application.run();
    return 0;
  }

  // Kept until the process ends: it outlives the loop below.
  std::unique_ptr<BluetoothSystem> bluetooth = environment.makeBluetooth();
  auto peripheral = EnrollmentPeripheral::make(*configuration, *bluetooth, application, emitLine,
                                               environment.codes);
  if (!peripheral) return endWith(environment, kCannotStart);
  if (!watchInput(environment, [&application] { application.terminate(); })) {
    return endWith(environment, kCannotStart);
  }
  application.run();
  return 0;
}

}  // namespace vesk::bluetooth
