#include "github/responses/cursor_meta.hpp"

#include "record/typed_record.hpp"

namespace vesk::github {

const record::RecordType& GithubApiCursorMeta::record_type() {
  static const auto type =
      record::Record<GithubApiCursorMeta>("GithubApiCursorMeta")
          .description("Github API Cursor Meta.")
          .field(&GithubApiCursorMeta::total, "total", {.description = "The total number of items in the list."})
          .field(&GithubApiCursorMeta::total_page, "total_page",
                 {.description = "The total number of pages of results."})
          .field(&GithubApiCursorMeta::has_next, "has_next",
                 {.description = "Whether there is a next page of results. Used when paginating forwards."})
          .field(&GithubApiCursorMeta::has_prev, "has_prev",
                 {.description = "Whether there is a previous page of results. Used when paginating backwards."})
          .field(&GithubApiCursorMeta::backwards_cursor, "backwards_cursor",
                 {.description = "When paginating backwards, the cursor to start your search from."})
          .field(&GithubApiCursorMeta::forwards_cursor, "forwards_cursor",
                 {.description = "When paginating forwards, the cursor to start your search from."})
          .build();
  return *type;
}

}  // namespace vesk::github
