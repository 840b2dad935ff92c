#include "github/services/graphql/common.hpp"

#include "github/utils/date_time.hpp"
#include "utils/iso8601.hpp"
#include "host/errors.hpp"
#include "json/json.hpp"

#include <chrono>

namespace vesk::github {
namespace {

[[noreturn]] void unsupported(std::string_view text) {
  throw host::BadRequestException("Unsupported datetime format: " + std::string(text));
}

}  // namespace

const record::EnumSpec<GQLDirection>& describe_enum(GQLDirection) {
  static const record::EnumSpec<GQLDirection> spec(
      "GQLDirection", {{GQLDirection::ASC, "ASC"}, {GQLDirection::DESC, "DESC"}}, "Direction for ordering results.");
  return spec;
}

const record::EnumSpec<GQLIssueOrderBy>& describe_enum(GQLIssueOrderBy) {
  static const record::EnumSpec<GQLIssueOrderBy> spec("GQLIssueOrderBy",
                                                      {{GQLIssueOrderBy::CREATED_AT, "CREATED_AT"},
                                                       {GQLIssueOrderBy::UPDATED_AT, "UPDATED_AT"},
                                                       {GQLIssueOrderBy::COMMENTS, "COMMENTS"}},
                                                      "Issue order by model.");
  return spec;
}

std::string to_datetime_string(std::string_view date_time) {
  vesk::utils::IsoDateTime parsed;
  const bool bare_date = date_time.size() == 10 && date_time[4] == '-' && date_time[7] == '-';
  try {
    parsed = vesk::utils::parse_iso8601(bare_date ? std::string(date_time) + "T00:00:00" : std::string(date_time));
  } catch (const vesk::utils::DateTimeFormatError&) {
    unsupported(date_time);
  }
  return vesk::utils::to_utc_text(std::chrono::floor<std::chrono::seconds>(parsed.utc()));
}

std::string graphql_string(std::string_view text) {
  return json::dump(json::Value(std::string(text)));
}

std::string construct_page_query(bool from_last, std::int64_t per_page, const std::optional<std::string>& cursor) {
  std::string out = (from_last ? ", last: " : ", first: ") + std::to_string(per_page);
  if (cursor && !cursor->empty()) out += (from_last ? ", before: " : ", after: ") + graphql_string(*cursor);
  return out;
}

}  // namespace vesk::github
