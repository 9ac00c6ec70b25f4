/*
 * Implements the status and authorize modes. Status reads the authorization once, writes its word
 * and ends. Authorize does the same when a decision already exists; otherwise it creates a
 * peripheral manager, which makes the system ask, runs the application for up to
 * kAuthorizationWait seconds, and lets the first decided state update, or answer() after the wait,
 * write the word. The answered_ flag keeps a second word from being written when terminate()
 * returns.
 */
#include "permission/permission.h"

#include <utility>

namespace vesk::bluetooth {

// Any value other than notDetermined and allowed, including values with no name, reports as
// denied.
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
  Authorization authorization = bluetooth_.authorization();
  // An update while the prompt is still open says nothing about the answer.
  if (authorization == Authorization::notDetermined) return;
  report(authorization);
}

void BluetoothAuthorizer::answer() {
  if (answered_) return;
  report(bluetooth_.authorization());
}

void BluetoothAuthorizer::report(Authorization authorization) {
  // terminate() may return, so a later state update or the final answer() must find the word
  // already written and do nothing.
  if (answered_) return;
  answered_ = true;
  writeLine_(statusWord(authorization));
  application_.terminate();
}

namespace {

void reportAndEnd(Authorization authorization, Application& application,
                  const LineWriter& writeLine) {
  writeLine(statusWord(authorization));
  application.terminate();
}

}  // namespace

void runStatusMode(BluetoothSystem& bluetooth, Application& application,
                   const LineWriter& writeLine) {
  reportAndEnd(bluetooth.authorization(), application, writeLine);
}

void runAuthorizeMode(BluetoothSystem& bluetooth, Application& application,
                      const LineWriter& writeLine) {
  Authorization authorization = bluetooth.authorization();
  if (authorization != Authorization::notDetermined) {
    reportAndEnd(authorization, application, writeLine);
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
