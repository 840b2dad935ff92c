#include "github/requests/releases.hpp"

#include "github/requests/common.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::requests {

const record::RecordType& GetReleasesRequest::record_type() {
  using R = GetReleasesRequest;
  static const auto type = record::Record<R>("GetReleasesRequest")
                               .description("Request model for getting repository releases.")
                               .base<BasicRepositoryRequest>()
                               .field(&R::per_page, "per_page", per_page_options())
                               .field(&R::page, "page", page_options("The page number"))
                               .build();
  return *type;
}

}  // namespace vesk::github::requests
