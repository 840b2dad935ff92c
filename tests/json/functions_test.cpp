#include "json/functions.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::json {
namespace {

struct SnakeCase {
  const char* key;
  const char* expected;
};

// The rule, case by case; the odd-looking rows are what the rule gives and
// what callers' paths are matched against.
const SnakeCase kSnakeCases[] = {
    {"userId", "user_id"},
    {"createdAt", "created_at"},
    {"HTTPStatus", "http_status"},
    {"getHTTPResponseCode", "get_http_response_code"},
    {"v2Items", "v2_items"},
    {"totalCount2", "total_count2"},
    {"k8sCluster", "k8s_cluster"},
    {"123Abc", "123_abc"},
    {"aBcDe", "a_bc_de"},
    {"A1B", "a1_b"},
    {"userID", "user_id"},
    {"ID", "id"},
    {"X", "x"},
    {"Name", "name"},
    {"OAuth2Token", "o_auth2_token"},
    {"IPv4Address", "i_pv4_address"},
    {"_privateField", "_private_field"},
    {"already_snake", "already_snake"},
    {"already_Snake", "already__snake"},
    {"__typename", "__typename"},
    {"some-key", "some-key"},
    {"", ""},
    {"a\nBc", "a\nbc"},
    {"ÄnderungsDatum", "änderungs_datum"},
    {"ÉtatCivil", "état_civil"},
    {"straßeName", "straße_name"},
    {"ΣΟΦΟΣ", "σοφος"},
};

TEST(ToSnakeCase, FollowsTheRule) {
  for (const SnakeCase& c : kSnakeCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(to_snake_case(c.key), c.expected);
  }
}

TEST(ConvertKeysToSnakeCase, ConvertsKeysAtEveryDepthAndLeavesValuesAlone) {
  const Value data = parse(
      R"js({"userId": 1, "repoList": [{"fullName": "a/b", "ownerInfo": {"loginName": "camelCaseValue"}}, "plainText", [{"innerKey": null}]], "count": 2})js");
  EXPECT_EQ(dump(convert_keys_to_snake_case(data)),
            R"js({"user_id":1,"repo_list":[{"full_name":"a/b","owner_info":{"login_name":"camelCaseValue"}},"plainText",[{"inner_key":null}]],"count":2})js");
}

TEST(ConvertKeysToSnakeCase, LaterCollidingKeyWinsInPlaceOfTheFirst) {
  const Value data = parse(R"js({"userId": 1, "other": 2, "user_id": 3})js");
  EXPECT_EQ(dump(convert_keys_to_snake_case(data)), R"js({"user_id":3,"other":2})js");
}

TEST(ConvertKeysToSnakeCase, ScalarsComeBackUnchanged) {
  for (const char* text : {"\"someText\"", "12", "null", "[]", "{}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dump(convert_keys_to_snake_case(parse(text))), text);
  }
}

struct FilterCase {
  const char* name;
  const char* data;
  std::vector<std::string> paths;
  const char* expected;
};

constexpr const char* kIssue =
    R"js({"id": 7, "user": {"name": "ann", "email": "a@x", "age": 3}, "status": "open", "labels": [{"id": 1, "name": "bug", "color": "f00"}, {"id": 2, "name": "ui"}]})js";

const FilterCase kFilterCases[] = {
    {"top-level paths keep whole values", kIssue, {"id", "user"},
     R"js({"id":7,"user":{"name":"ann","email":"a@x","age":3}})js"},
    {"nested paths keep only those members", kIssue, {"id", "user.name", "user.email"},
     R"js({"id":7,"user":{"name":"ann","email":"a@x"}})js"},
    {"arrays are trimmed item by item", kIssue, {"labels.name"},
     R"js({"labels":[{"name":"bug"},{"name":"ui"}]})js"},
    {"a top-level array is trimmed item by item",
     R"js([{"id": 1, "x": 0}, {"id": 2}, {"x": 1}])js", {"id"}, R"js([{"id":1},{"id":2},{}])js"},
    {"arrays nested in arrays", R"js({"rows": [[{"a": 1, "b": 2}], []]})js", {"rows.a"},
     R"js({"rows":[[{"a":1}],[]]})js"},
    {"the data's own order is kept", kIssue, {"status", "user.age", "id"},
     R"js({"id":7,"user":{"age":3},"status":"open"})js"},
    {"a whole path wins over a longer one", kIssue, {"user.name", "user"},
     R"js({"user":{"name":"ann","email":"a@x","age":3}})js"},
    {"missing paths select nothing", kIssue, {"nope", "user.nope", "labels.nope.deeper"},
     R"js({"user":{},"labels":[{},{}]})js"},
    {"keys are exact", kIssue, {"ID", "User.name"}, "{}"},
    {"values that are not containers are kept where a path goes deeper",
     R"js({"user": "ann", "team": null, "tags": ["a", {"k": 1, "j": 2}]})js",
     {"user.name", "team.id", "tags.k"}, R"js({"user":"ann","team":null,"tags":["a",{"k":1}]})js"},
    {"scalar data comes back unchanged", R"js("ok")js", {"id"}, R"js("ok")js"},
    {"no paths: unchanged", kIssue, {},
     R"js({"id":7,"user":{"name":"ann","email":"a@x","age":3},"status":"open","labels":[{"id":1,"name":"bug","color":"f00"},{"id":2,"name":"ui"}]})js"},
    {"empty segments are the empty key", R"js({"": {"": 1, "x": 2}, "a": 3})js", {"."},
     R"js({"":{"":1}})js"},
};

// Data the caller keeps is copied from; data handed over is trimmed in place. Both
// select the same.
TEST(FilterJson, KeepsTheNamedPaths) {
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(c.name);
    const Value data = parse(c.data);
    EXPECT_EQ(dump(filter_json(data, c.paths)), c.expected);
    EXPECT_EQ(dump(data), dump(parse(c.data)));  // a copy leaves its source alone
    EXPECT_EQ(dump(filter_json(parse(c.data), c.paths)), c.expected);
  }
}

// Trimmed in place, a selection stays in the data's memory and takes no other.
TEST(FilterJson, DataHandedOverKeepsItsMemory) {
  boost::json::monotonic_resource arena;
  Value data = parse(kIssue, boost::json::storage_ptr(&arena));
  const Value selected = filter_json(std::move(data), {"labels.name", "id"});
  EXPECT_EQ(dump(selected), R"js({"id":7,"labels":[{"name":"bug"},{"name":"ui"}]})js");
  EXPECT_EQ(selected.storage().get(), &arena);
  EXPECT_EQ(selected.as_object().at("labels").storage().get(), &arena);
}

// A selection's parts share memory the selection holds; a part taken out of it,
// or a selection moved into a document of other memory, stays whole after the
// selection is gone.
TEST(FilterJson, PartsOutliveTheSelection) {
  const Value data = parse(R"js([{"id": 1, "user": {"name": "a name longer than any short text"}, "x": 0},
                                 {"id": 2, "user": {"name": "another long name, kept out of line"}}])js");
  const std::vector<std::string> paths{"id", "user.name"};
  Value part;
  {
    Value selected = filter_json(data, paths);
    part = std::move(selected.as_array()[1]);
  }
  EXPECT_EQ(dump(part), R"js({"id":2,"user":{"name":"another long name, kept out of line"}})js");

  // Copied into storage of its own, as a part that outlives the selection must
  // be: moved plainly, it would stay in the selection's memory, which goes
  // with the selection.
  std::optional<Value> kept_part;
  {
    Value selected = filter_json(data, paths);
    kept_part.emplace(selected.as_array()[0], boost::json::storage_ptr());
  }
  EXPECT_EQ(dump(*kept_part), R"js({"id":1,"user":{"name":"a name longer than any short text"}})js");

  Object document;
  document.emplace("data", filter_json(data, paths));
  EXPECT_EQ(dump(document.at("data")),
            R"js([{"id":1,"user":{"name":"a name longer than any short text"}},)js"
            R"js({"id":2,"user":{"name":"another long name, kept out of line"}}])js");
}

// A caller may name many fields; a long list selects as a short one does.
TEST(FilterJson, LongFieldListsSelectTheNamedPaths) {
  Object data;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    data["f" + std::to_string(i)] = i;
    if (i % 3 == 0) paths.push_back("f" + std::to_string(i));
  }
  data["nested"] = parse(R"js({"a": 1, "b": 2})js");
  for (int i = 0; i < 20; ++i) paths.push_back("nested.x" + std::to_string(i));
  paths.push_back("nested.b");
  paths.push_back("f3");  // repeated

  const Value selected = filter_json(Value(data), paths);
  Object expected;
  for (int i = 0; i < 40; i += 3) expected["f" + std::to_string(i)] = i;
  expected["nested"] = parse(R"js({"b": 2})js");
  EXPECT_EQ(dump(selected), dump(Value(expected)));
}

// Selection builds a tree one level per path segment, so paths are capped at the depth
// values can have; a path a million segments deep used to overflow the stack.
TEST(FilterJson, RefusesPathsDeeperThanAnyParsedValue) {
  std::string deepest = "a";
  for (std::size_t i = 1; i < kMaxFieldPathSegments; ++i) deepest += ".a";
  EXPECT_EQ(dump(filter_json(parse(R"js({"a": {"a": 1}, "b": 2})js"), {"b", deepest})), R"js({"a":{"a":1},"b":2})js");

  // The message shows the path's start, cut between characters.
  std::string too_deep = deepest + ".a";
  std::string very_deep;
  for (int i = 0; i < 1000000; ++i) very_deep += "\u00e9.";
  very_deep += "z";
  std::string too_deep_shown;
  for (int i = 0; i < 20; ++i) too_deep_shown += "a.";
  std::string very_deep_shown;
  for (int i = 0; i < 13; ++i) very_deep_shown += "\u00e9.";
  const std::pair<std::string, std::string> kRefused[] = {
      {too_deep, too_deep_shown + "...\" has " + std::to_string(kMaxFieldPathSegments + 1) + " segments"},
      {very_deep, very_deep_shown + "...\" has 1000001 segments"}};
  for (const auto& [path, shown] : kRefused) {
    try {
      (void)filter_json(parse(R"js({"a": 1})js"), {"id", path});
      ADD_FAILURE() << "no error";
    } catch (const FieldPathTooDeep& e) {
      EXPECT_EQ(e.index(), 1U);
      EXPECT_EQ(std::string(e.what()),
                "the field path \"" + shown + ", more than " + std::to_string(kMaxFieldPathSegments));
    }
  }
}

struct PathCase {
  const char* path;
  const char* expected;  // nullptr: absent
};

const PathCase kPathCases[] = {
    {"creator.age", "12"},
    {"creator", R"js({"name":"johndoe","age":12})js"},
    {"tags", R"js(["a","b"])js"},
    {"tags.0", nullptr},
    {"Creator", nullptr},
    {"creator.age.more", nullptr},
    {"gone", "null"},
    {"gone.more", nullptr},
    {"a.b", nullptr},
    {".", "1"},
    {"", R"js({"":1})js"},
};

TEST(GetPath, FollowsExactKeysThroughObjectsOnly) {
  const Value data = parse(
      R"js({"creator": {"name": "johndoe", "age": 12}, "tags": ["a", "b"], "gone": null, "a.b": 1, "": {"": 1}})js");
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.path);
    const Value* found = get_path(data, c.path);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(dump(*found), c.expected);
    }
  }
}

struct BodyCase {
  std::string bytes;
  const char* expected;
};

const BodyCase kBodyCases[] = {
    {R"js({"a": [1, 2]})js", R"js({"a":[1,2]})js"},
    {" [true]\n", "[true]"},
    {"123", "123"},
    {"null", "null"},
    {"plain text", R"js("plain text")js"},
    {R"js({"a":)js", R"js("{\"a\":")js"},
    {"", R"js("")js"},
    {"bad \xff byte", "\"bad \357\277\275 byte\""},
};

TEST(ToDict, BodyBytesBecomeParsedJsonOrText) {
  for (const BodyCase& c : kBodyCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(dump(to_dict(BodyBytes{c.bytes})), c.expected);
  }
}

}  // namespace
}  // namespace vesk::json
