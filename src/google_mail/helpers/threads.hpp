#pragma once
// The thread operations: one thread-service call each, Gmail's answer
// unchanged (decoded on request); Gmail's errors pass through as they are.

#include "json/json.hpp"

namespace vesk::google_mail::requests {
struct ListThreadsRequest;
struct GetThreadDetailsRequest;
struct ModifyThreadLabelsRequest;
}  // namespace vesk::google_mail::requests

namespace vesk::google_mail::services {
class GoogleMailThreadsService;
}

namespace vesk::google_mail::helpers {

[[nodiscard]] json::Value list_threads(const requests::ListThreadsRequest& request,
                                       const services::GoogleMailThreadsService& service);
[[nodiscard]] json::Value thread_details(const requests::GetThreadDetailsRequest& request,
                                         const services::GoogleMailThreadsService& service);
[[nodiscard]] json::Value modify_thread(const requests::ModifyThreadLabelsRequest& request,
                                        const services::GoogleMailThreadsService& service);

}  // namespace vesk::google_mail::helpers
