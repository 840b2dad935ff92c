#include "github/responses/contributor.hpp"

#include "record/typed_record.hpp"

namespace vesk::github {

const record::RecordType& ContributorWeek::record_type() {
  static const auto type = record::Record<ContributorWeek>("ContributorWeek")
                               .description("A week of contributor activity.")
                               .field(&ContributorWeek::w, "w")
                               .field(&ContributorWeek::a, "a")
                               .field(&ContributorWeek::d, "d")
                               .field(&ContributorWeek::c, "c")
                               .build();
  return *type;
}

ContributorWeek ContributorWeek::from_dict(const json::Value& data) { return record::from_json<ContributorWeek>(data); }

const record::RecordType& Contributor::record_type() {
  static const auto type = record::Record<Contributor>("Contributor")
                               .description("A GitHub repository contributor with activity statistics.")
                               .field(&Contributor::author, "author")
                               .field(&Contributor::total, "total")
                               .field(&Contributor::weeks, "weeks")
                               .build();
  return *type;
}

Contributor Contributor::from_dict(const json::Value& data) {
  if (!data.is_object()) return record::from_json<Contributor>(data);
  json::Value copy = data;
  auto& fields = copy.get_object();
  const auto* author = fields.if_contains("author");
  if (author == nullptr || author->is_null() || (author->is_object() && author->get_object().empty()) ||
      (author->is_bool() && !author->get_bool())) {
    fields["author"] = nullptr;
  }
  return record::from_json<Contributor>(copy);
}

}  // namespace vesk::github
