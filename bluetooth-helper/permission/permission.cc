#include "permission/permission.h"

#include <utility>

namespace vesk::bluetooth {

std::string_view statusWord(Authorization authorization) {
  switch (authorization) {
    case Authorization::notDetermined:
      return "not-determined";
    case Authorization::allowed:
      return "authorized";
    default:
      return "denied";
  }
}

BluetoothAuthorizer::BluetoothAuthorizer(BluetoothSystem& bluetooth, Application& application,
                                         LineWriter writeLine)
    : bluetooth_(bluetooth), application_(application), writeLine_(std::move(writeLine)) {}

void BluetoothAuthorizer::peripheralManagerDidUpdateState(PeripheralManager&) {
  // An update while the prompt is still open says nothing about the answer.
  if (bluetooth_.authorization() == Authorization::notDetermined) return;
  answer();
}

void BluetoothAuthorizer::answer() {
  if (answered_) return;
  answered_ = true;
  writeLine_(statusWord(bluetooth_.authorization()));
  application_.terminate();
}

void runStatusMode(BluetoothSystem& bluetooth, Application& application,
                   const LineWriter& writeLine) {
  writeLine(statusWord(bluetooth.authorization()));
  application.terminate();
}

void runAuthorizeMode(BluetoothSystem& bluetooth, Application& application,
                      const LineWriter& writeLine) {
  if (bluetooth.authorization() != Authorization::notDetermined) {
    runStatusMode(bluetooth, application, writeLine);
    return;
  }
  application.setAccessoryPolicy();
  BluetoothAuthorizer authorizer(bluetooth, application, writeLine);
  authorizer.manager = bluetooth.makePeripheralManager(authorizer);
  application.runFor(kAuthorizationWait);
  // Nobody decided in time: report what holds now, normally "not-determined".
  authorizer.answer();
}

}  // namespace vesk::bluetooth
