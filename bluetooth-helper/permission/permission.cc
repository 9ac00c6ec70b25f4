#include "permission/permission.h"

// Placeholder until the permission modes land: reports without asking.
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

void runStatusMode(BluetoothSystem& bluetooth, Application& application,
                   const LineWriter& writeLine) {
  writeLine(statusWord(bluetooth.authorization()));
  application.terminate();
}

void runAuthorizeMode(BluetoothSystem& bluetooth, Application& application,
                      const LineWriter& writeLine) {
  runStatusMode(bluetooth, application, writeLine);
}

}  // namespace vesk::bluetooth
