#pragma once
// Body of the release listing.

#include "github/requests/repositories.hpp"

#include <cstdint>
#include <optional>

namespace vesk::github::requests {

struct GetReleasesRequest : BasicRepositoryRequest {
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::int64_t> page = 1;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github::requests
