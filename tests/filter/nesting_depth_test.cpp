// Values and types as deep as the bound on nesting allows, taken through every walk a
// request makes (read, validate, trim, filter, write) on a fiber with the default stack:
// none may outgrow it. One level more is refused with an error naming the bound.

#include "filter/filter_items.hpp"
#include "filter/filter_test_support.hpp"
#include "host/runtime/executor.hpp"
#include "json/functions.hpp"
#include "json/json.hpp"
#include "record/errors.hpp"
#include "record/json_values.hpp"
#include "record/record_type.hpp"
#include "record/schema.hpp"
#include "record/type.hpp"
#include "record/validate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vesk::filter {
namespace {

using json::kMaxDepth;
using ::testing::HasSubstr;

constexpr const char* kKey = "itemKey";

// `depth` levels: objects holding `kKey` only, or objects and arrays in turn (an object
// first), around `inner`.
std::string nested(std::size_t depth, bool with_arrays, const std::string& inner) {
  std::string open;
  std::string close;
  for (std::size_t level = 0; level < depth; ++level) {
    const bool array = with_arrays && level % 2 == 1;
    open += array ? "[" : std::string("{\"") + kKey + "\":";
    close += array ? ']' : '}';
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

// The dot path through every object of such a value.
std::string path_through(std::size_t objects) {
  std::string path = kKey;
  for (std::size_t i = 1; i < objects; ++i) path += std::string(".") + kKey;
  return path;
}

void on_fiber(const std::function<void()>& work) {
  host::runtime::Executor executor(1);
  executor.submit(work).get();
}

struct Shape {
  const char* name;
  bool with_arrays;
};

TEST(NestingDepth, TheDeepestValueGoesThroughEveryWalkOnAFiber) {
  const auto record = record::RecordBuilder("Deep").field(kKey, record::Type::any()).build();
  for (const Shape& shape : {Shape{"objects", false}, Shape{"objects and arrays", true}}) {
    SCOPED_TRACE(shape.name);
    const std::string text = nested(kMaxDepth, shape.with_arrays, "\"v\"");
    const std::size_t objects = shape.with_arrays ? (kMaxDepth + 1) / 2 : kMaxDepth;
    on_fiber([&] {
      const json::Value value = json::parse(text);
      // Write, in each layout.
      EXPECT_EQ(json::dump(value), text);
      EXPECT_EQ(json::parse(json::dump_python(value, {.sort_keys = true, .indent = 2})), value);
      EXPECT_EQ(json::parse(json::pretty(value)), value);
      std::string snake;
      json::append_dump_snake_case(snake, value);
      EXPECT_EQ(snake, json::dump(json::convert_keys_to_snake_case(value)));
      EXPECT_THAT(snake, HasSubstr("\"item_key\":"));
      // Copy and compare.
      const json::Value copy = value;
      EXPECT_TRUE(copy == value);
      EXPECT_TRUE(record::same_json(copy, value));
      // Validate.
      EXPECT_EQ(record::validate(*record, value).to_json(), value);
      // Trim by the deepest path, copying and in place.
      EXPECT_EQ(json::filter_json(value, {path_through(objects)}), value);
      EXPECT_EQ(json::filter_json(json::Value(value), {path_through(objects)}), value);
      // Filter items: by the deepest member, and in the deepest array.
      if (!shape.with_arrays) {
        const auto kept = filter_items_by_custom_fields(
            json::Array{value},
            testing::make_filters(R"([{"type": "string", "field_name": ")" + path_through(objects) +
                                  R"(", "value": "v"}])"));
        EXPECT_EQ(kept, json::Array{value});
      } else {
        const auto trimmed = filter_items_by_custom_fields(
            json::Array{value}, testing::make_filters(R"([{"type": "string", "field_name": "x", "value": "v",
                                                            "root": ")" + path_through(objects) + R"("}])"));
        EXPECT_EQ(json::dump(trimmed), "[" + nested(kMaxDepth, true, "") + "]")
            << "the innermost array keeps no item that is not an object";
      }
    });
  }
}

TEST(NestingDepth, OneLevelMoreIsRefusedNamingTheBound) {
  for (const bool with_arrays : {false, true}) {
    try {
      (void)json::parse(nested(kMaxDepth + 1, with_arrays, "1"));
      ADD_FAILURE() << "parsed";
    } catch (const json::ParseError& e) {
      EXPECT_THAT(e.what(), HasSubstr("nested more than " + std::to_string(kMaxDepth) + " levels deep"));
    }
  }
}

// Types built at run time (from an outside service's schema, say) are walked per level when
// values are validated and schemas written, so they are bounded as values are.
record::Type list_of(std::size_t depth) {
  record::Type type = record::Type::integer();
  for (std::size_t level = 1; level < depth; ++level) type = record::Type::list(type);
  return type;
}

record::Type records_of(std::size_t depth) {
  record::Type type = record::Type::integer();
  for (std::size_t level = 1; level < depth; ++level) {
    type = record::Type::record(record::RecordBuilder("Level" + std::to_string(level)).field("inner", type).build());
  }
  return type;
}

TEST(NestingDepth, TheDeepestTypeValidatesAndDescribesItselfOnAFiber) {
  const std::size_t deepest = record::kMaxTypeDepth;
  struct TypeCase {
    const char* name;
    record::Type type;
    std::string value;
  };
  std::string records_value;
  for (std::size_t level = 1; level < deepest; ++level) records_value += "{\"inner\":";
  records_value += "1" + std::string(deepest - 1, '}');
  const TypeCase cases[] = {
      {"lists", list_of(deepest), std::string(deepest - 1, '[') + "1" + std::string(deepest - 1, ']')},
      {"records", records_of(deepest), records_value},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type.depth(), deepest);
    on_fiber([&] {
      const json::Value value = json::parse(c.value);
      EXPECT_EQ(record::validate_value(c.type, value), value);
      EXPECT_TRUE(record::conforms(c.type, value));
      EXPECT_FALSE(record::conforms(c.type, json::parse(std::string(deepest, '[') + std::string(deepest, ']'))));
      EXPECT_TRUE(record::json_schema(c.type).is_object());
      EXPECT_FALSE(c.type.display_name().empty());
    });
  }
}

TEST(NestingDepth, ATypeOneLevelDeeperIsRefused) {
  const std::function<record::Type()> deeper[] = {
      [] { return record::Type::list(list_of(record::kMaxTypeDepth)); },
      [] { return record::Type::optional(list_of(record::kMaxTypeDepth)); },
      [] { return record::Type::map(record::Type::str(), list_of(record::kMaxTypeDepth)); },
      [] {
        return record::Type::record(
            record::RecordBuilder("Outer").field("inner", records_of(record::kMaxTypeDepth)).build());
      },
  };
  for (const auto& make : deeper) {
    try {
      (void)make();
      ADD_FAILURE() << "built";
    } catch (const record::RecordDefinitionError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::to_string(record::kMaxTypeDepth) + " levels"));
    }
  }
}

}  // namespace
}  // namespace vesk::filter
