#pragma once
// The body of the collaborator listing, with GitHub's collaborator filters.

#include "github/requests/repositories.hpp"
#include "record/enum_spec.hpp"

#include <cstdint>
#include <optional>

namespace vesk::github::requests {

enum class GithubCollaboratorAffiliation { OUTSIDE, DIRECT, ALL };
enum class GithubCollaboratorPermission { PULL, TRIAGE, PUSH, MAINTAIN, ADMIN };

[[nodiscard]] const record::EnumSpec<GithubCollaboratorAffiliation>& describe_enum(GithubCollaboratorAffiliation);
[[nodiscard]] const record::EnumSpec<GithubCollaboratorPermission>& describe_enum(GithubCollaboratorPermission);

// page has no lower bound here: the listing corrects 0 and below to page 1.
struct GetCollaboratorsRequest : BasicRepositoryRequest {
  std::optional<GithubCollaboratorAffiliation> affiliation = GithubCollaboratorAffiliation::ALL;
  std::optional<GithubCollaboratorPermission> permission;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::int64_t> page = 1;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github::requests
