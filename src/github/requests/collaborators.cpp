#include "github/requests/collaborators.hpp"

#include "github/constants.hpp"
#include "github/requests/common.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::requests {

const record::EnumSpec<GithubCollaboratorAffiliation>& describe_enum(GithubCollaboratorAffiliation) {
  using A = GithubCollaboratorAffiliation;
  static const record::EnumSpec<A> spec(
      "GithubCollaboratorAffiliation", {{A::OUTSIDE, "outside"}, {A::DIRECT, "direct"}, {A::ALL, "all"}},
      "Github Collaborator Affiliation.");
  return spec;
}

const record::EnumSpec<GithubCollaboratorPermission>& describe_enum(GithubCollaboratorPermission) {
  using P = GithubCollaboratorPermission;
  static const record::EnumSpec<P> spec("GithubCollaboratorPermission",
                                        {{P::PULL, "pull"},
                                         {P::TRIAGE, "triage"},
                                         {P::PUSH, "push"},
                                         {P::MAINTAIN, "maintain"},
                                         {P::ADMIN, "admin"}},
                                        "Github Collaborator Permissions.");
  return spec;
}

const record::RecordType& GetCollaboratorsRequest::record_type() {
  using R = GetCollaboratorsRequest;
  static const auto type =
      record::Record<R>("GetCollaboratorsRequest")
          .description(
              "Request model for getting repository collaborators.\n\n"
              "This model is based on the GitHub REST API for listing repository collaborators.")
          .base<BasicRepositoryRequest>()
          .field(&R::affiliation, "affiliation",
                 {.default_value = "all",
                  .description =
                      "Filter collaborators returned by their affiliation. 'outside' means all outside collaborators "
                      "of an organization-owned repository. 'direct' means all collaborators with permissions to an "
                      "organization-owned repository, regardless of organization membership status. 'all' means all "
                      "collaborators the authenticated user can see."})
          .field(&R::permission, "permission",
                 defaults_to_null(
                     "Filter collaborators by the permissions they have on the repository. If not specified, all "
                     "collaborators will be returned."))
          .field(&R::per_page, "per_page", per_page_options())
          .field(&R::page, "page", {.default_value = DEFAULT_PAGE, .description = "The page number of the results to fetch."})
          .build();
  return *type;
}

}  // namespace vesk::github::requests
