#include "github/requests/repositories.hpp"

#include "github/requests/common.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::requests {

const record::RecordType& BasicRepositoryRequest::record_type() {
  using R = BasicRepositoryRequest;
  static const auto type = record::Record<R>("BasicRepositoryRequest")
                               .description("Request model for getting repository contributors.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::owner, "owner", {.description = "Owner of the repository"})
                               .field(&R::repo, "repo", {.description = "Name of the repository"})
                               .build();
  return *type;
}

const record::RecordType& GetContributorsRequest::record_type() {
  using R = GetContributorsRequest;
  static const auto type =
      record::Record<R>("GetContributorsRequest")
          .description("Request model for getting repository contributors.")
          .base<BasicRepositoryRequest>()
          .field(&R::anon, "anon", defaults_to_null("If true, include anonymous contributors in results"))
          .field(&R::per_page, "per_page", per_page_options())
          .field(&R::page, "page", page_options("The page number"))
          .build();
  return *type;
}

const record::RecordType& SearchContributorsRequest::record_type() {
  using R = SearchContributorsRequest;
  static const auto type =
      record::Record<R>("SearchContributorsRequest")
          .description("Request model for searching repository contributors.")
          .base<handler::BaseRequestModel>()
          .field(&R::name, "name",
                 {.description = "Name or username or email of the contributor to search for",
                  .max_length = kMaxContributorNameLength})
          .field(&R::repositories, "repositories",
                 defaults_to_null(
                     "List of repository names to search in. If not provided, all repositories will be searched."))
          .field(&R::since, "since", {.description = "Start date filter for contributions search in ISO format (YYYY-MM-DD)"})
          .field(&R::until, "until", {.description = "End date filter for contributions search in ISO format (YYYY-MM-DD)"})
          .build();
  return *type;
}

}  // namespace vesk::github::requests
