#pragma once
// Bodies that name one repository, and the contributor listing and search.

#include "handler/model.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::github::requests {

// The repository a route works on; also the body of the language and
// commit-activity routes. Callers always name the owner.
struct BasicRepositoryRequest : handler::BaseRequestModel {
  std::string owner;
  std::string repo;

  static const record::RecordType& record_type();
};

struct GetContributorsRequest : BasicRepositoryRequest {
  std::optional<bool> anon;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::int64_t> page = 1;

  static const record::RecordType& record_type();
};

// The longest `name` of a contributor search, in characters: a GitHub display
// name holds at most 255, an e-mail address 254, a login 39. The name is
// matched against every member's login and the candidates' display names, at
// a cost of its length times theirs, so it is bounded rather than left to the
// request's size.
inline constexpr std::size_t kMaxContributorNameLength = 256;

// since/until are free text here: the contribution search reads them itself and
// answers a message for text that is no date.
struct SearchContributorsRequest : handler::BaseRequestModel {
  std::string name;
  std::optional<std::vector<std::string>> repositories;
  std::string since;
  std::string until;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github::requests
