/*
 * Default delegate behaviour for roles that only watch the manager's state: results of adding a
 * service or advertising are ignored, and every read or write is refused with
 * insufficientAuthorization.
 */
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth {

void PeripheralManagerDelegate::didAddService(PeripheralManager&, const ServiceDescription&,
                                              const std::optional<PlatformError>&) {}

void PeripheralManagerDelegate::didStartAdvertising(PeripheralManager&,
                                                    const std::optional<PlatformError>&) {}

// A delegate that publishes nothing still owes every central an answer.
void PeripheralManagerDelegate::didReceiveWriteRequests(PeripheralManager& manager,
                                                        std::vector<AttRequest>& requests) {
  // Answering the first request answers the whole batch; an empty batch gets no answer.
  if (!requests.empty()) manager.respond(requests.front(), AttResult::insufficientAuthorization);
}

void PeripheralManagerDelegate::didReceiveReadRequest(PeripheralManager& manager,
                                                      AttRequest& request) {
  manager.respond(request, AttResult::insufficientAuthorization);
}

}  // namespace vesk::bluetooth
