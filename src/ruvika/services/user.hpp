#pragma once
// Service class for Ruvika user info API.

#include "ruvika/services/base.hpp"

namespace vesk::ruvika::services {

class RuvikaUserInfoService final : public RuvikaServiceBase {
 public:
  using RuvikaServiceBase::RuvikaServiceBase;

  // The answer of GET "/users/me", unchanged.
  [[nodiscard]] json::Value get_user_info() const { return make_request("GET", "/users/me"); }
};

}  // namespace vesk::ruvika::services
