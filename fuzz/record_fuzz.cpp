// fuzz-links: vesk_record
// Arbitrary bytes as a request body: whatever parses must validate or be refused with a
// ValidationError, never crash, leak or hang; a body that validates must write out JSON
// that validates back to the same values.

#include "fuzz/harness/fuzz_input.hpp"
#include "json/json.hpp"
#include "record/errors.hpp"
#include "record/schema.hpp"
#include "record/typed_record.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace vesk;
using record::FieldOptions;
using record::Record;
using record::RecordType;
using record::Type;

enum class Level { kLow, kHigh };
const record::EnumSpec<Level>& describe_enum(Level) {
  static const record::EnumSpec<Level> spec("Level", {{Level::kLow, "low"}, {Level::kHigh, "high"}});
  return spec;
}

struct TextFilter {
  std::string type = "text";
  std::string field_name;
  std::optional<std::string> root;
  std::string value;
  std::optional<bool> ignore_case = true;
  static const RecordType& record_type() {
    static const auto type = Record<TextFilter>("TextFilter")
                                 .field(&TextFilter::type, "type", {.default_value = "text", .type = Type::literal({"text"})})
                                 .field(&TextFilter::field_name, "field_name", {.min_length = 1})
                                 .field(&TextFilter::root, "root", {.default_value = nullptr})
                                 .field(&TextFilter::value, "value")
                                 .field(&TextFilter::ignore_case, "ignore_case", {.default_value = true})
                                 .build();
    return *type;
  }
};

struct RangeFilter {
  std::string type = "range";
  std::string field_name;
  std::optional<double> low;
  std::optional<double> high;
  static const RecordType& record_type() {
    static const auto type = Record<RangeFilter>("RangeFilter")
                                 .field(&RangeFilter::type, "type", {.default_value = "range", .type = Type::literal({"range"})})
                                 .field(&RangeFilter::field_name, "field_name")
                                 .field(&RangeFilter::low, "low", {.default_value = nullptr})
                                 .field(&RangeFilter::high, "high", {.default_value = nullptr})
                                 .check([](const RangeFilter& f) {
                                   if (f.low && f.high && *f.low > *f.high) throw record::ValueError("low above high");
                                 })
                                 .build();
    return *type;
  }
};

struct Filter {
  std::variant<TextFilter, RangeFilter> root;
  static const RecordType& record_type() {
    static const auto type = Record<Filter>("Filter").root(&Filter::root, {.discriminator = "type"}).build();
    return *type;
  }
};

struct Person {
  std::string login;
  std::optional<std::int64_t> id;
  std::vector<std::pair<std::string, double>> scores;
  static const RecordType& record_type() {
    static const auto type = Record<Person>("Person")
                                 .field(&Person::login, "login", {.max_length = 40})
                                 .field(&Person::id, "id", {.default_value = nullptr, .gt = 0})
                                 .field(&Person::scores, "scores", {.default_value = json::Object()})
                                 .build();
    return *type;
  }
};

struct Query {
  std::optional<std::vector<std::string>> response_fields;
  std::optional<std::vector<Filter>> response_filters;
  std::string text;
  std::optional<std::int64_t> page_size = 30;
  std::optional<Level> level;
  Person author;
  std::vector<Person> reviewers;
  std::variant<std::int64_t, std::string, bool> tag = std::int64_t{0};
  json::Value extra;
  bool archived = false;
  static const RecordType& record_type() {
    static const auto type =
        Record<Query>("Query")
            .field(&Query::response_fields, "response_fields", {.default_value = nullptr})
            .field(&Query::response_filters, "response_filters", {.default_value = nullptr, .max_length = 5})
            .field(&Query::text, "text", {.min_length = 1,
                                           .validators = {record::after([](json::Value& v) {
                                             if (v.get_string() == "forbidden") throw record::ValueError("no");
                                           })}})
            .field(&Query::page_size, "page_size", {.default_value = 30, .ge = 1, .le = 100})
            .field(&Query::level, "level", {.default_value = nullptr})
            .field(&Query::author, "author")
            .field(&Query::reviewers, "reviewers", {.default_factory = [] { return json::Value(json::Array()); }})
            .field(&Query::tag, "tag", {.default_value = 0})
            .field(&Query::extra, "extra", {.default_value = nullptr})
            .field(&Query::archived, "archived", {.default_value = false})
            .build();
    return *type;
  }
};

// Extra types only reached through the run-time path.
const Type& loose_type() {
  static const Type type = Type::map(
      Type::str(), Type::union_of({Type::tuple({Type::integer(), Type::str()}), Type::list(Type::number()),
                                   Type::literal({"x", 1}), Type::bytes(), Type::null()}));
  return type;
}

}  // namespace

void fuzz_input(std::string_view data) {
  static const json::Value schema = record::json_schema<Query>();
  (void)schema;

  json::Value input;
  try {
    input = json::parse(data);
  } catch (const json::ParseError&) {
    return;
  }

  try {
    const Query query = record::from_json<Query>(input);
    const json::Value written = record::to_json(query);
    const json::Value again = record::to_json(record::from_json<Query>(written));
    FUZZ_CHECK(record::same_json(written, again));
  } catch (const record::ValidationError& e) {
    FUZZ_CHECK(!e.errors().empty());
  }

  try {
    (void)record::validate_value(loose_type(), input);
  } catch (const record::ValidationError& e) {
    FUZZ_CHECK(!e.errors().empty());
  }
}
