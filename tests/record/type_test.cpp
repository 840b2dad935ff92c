#include "ordered_json.hpp"
#include "record/errors.hpp"
#include "record/title.hpp"
#include "record/typed_record.hpp"
#include "sample_records.hpp"

#include <gtest/gtest.h>

namespace vesk::record {
namespace {

using samples::Owner;
using samples::SearchRequest;
using testing::J;
using testing::ordered;

TEST(TypeTest, DisplayNamesFollowTheRecordLibrary) {
  struct Case {
    Type type;
    const char* name;
  };
  const Case kCases[] = {
      {Type::list(Type::str()), "list[str]"},
      {Type::list(), "list"},
      {Type::map(Type::str(), Type::any()), "dict[str, Any]"},
      {Type::optional(type_of<Owner>()), "Optional[Owner]"},
      {Type::union_of({Type::null(), Type::integer()}), "Union[None, int]"},
      {Type::tuple({Type::integer(), Type::number()}), "tuple[int, float]"},
      {Type::literal({"a", 1}), "Literal['a', 1]"},
      {type_of<std::vector<std::optional<std::int64_t>>>(), "list[Optional[int]]"},
      {Type::opaque("BackgroundTasks"), "BackgroundTasks"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.type.display_name(), c.name);
}

TEST(TypeTest, UnionsFlattenDropRepeatsAndKnowTheirNullMember) {
  const Type opt = Type::optional(Type::integer());
  EXPECT_EQ(Type::optional(opt), opt);
  EXPECT_EQ(Type::union_of({Type::str(), Type::union_of({Type::integer(), Type::str()})}),
            Type::union_of({Type::str(), Type::integer()}));
  EXPECT_EQ(Type::union_of({Type::list(Type::str()), Type::list(Type::str())}), Type::list(Type::str()));
  EXPECT_TRUE(opt.is_optional());
  EXPECT_FALSE(Type::union_of({Type::null(), Type::integer()}).is_optional());
  EXPECT_TRUE(Type::union_of({Type::null(), Type::integer()}).is_nullable());
  EXPECT_EQ(opt.without_null(), Type::integer());
  EXPECT_THROW((void)Type::union_of({}), RecordDefinitionError);

  // Records are the same type only when they are the same record.
  const auto twin = RecordBuilder("Owner").field("login", Type::str()).build();
  EXPECT_FALSE(Type::record(twin) == type_of<Owner>());
  EXPECT_EQ(type_of<Owner>(), type_of<Owner>());
}

TEST(TypeTest, KindSearchLooksThroughArgumentsButNotIntoRecords) {
  const auto is_file = [](const Type& t) { return t.kind() == Kind::kInputFile; };
  EXPECT_TRUE(Type::optional(Type::list(Type::input_file())).any_of(is_file));
  EXPECT_TRUE(Type::map(Type::str(), Type::union_of({Type::integer(), Type::input_file()})).any_of(is_file));
  const auto holder = RecordBuilder("Holder").field("file", Type::input_file()).build();
  EXPECT_FALSE(Type::list(Type::record(holder)).any_of(is_file));
}

TEST(TitleTest, TitleCaseAndFieldTitles) {
  struct Case {
    const char* text;
    const char* title;
    const char* field;
  };
  const Case kCases[] = {
      {"GITHUB__CREATE_ISSUE", "Github__Create_Issue", "Github  Create Issue"},
      {"repo_name", "Repo_Name", "Repo Name"},
      {"userId", "Userid", "Userid"},
      {"v2api", "V2Api", "V2Api"},
      {"x_api_key", "X_Api_Key", "X Api Key"},
      {"_private", "_Private", "Private"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(title_case(c.text), c.title);
    EXPECT_EQ(field_title(c.text), c.field);
  }
}

struct Drifting {
  std::int64_t limit = 10;
};

TEST(TypedRecordTest, DeclaredDefaultMustMatchTheStructsInitialValue) {
  EXPECT_THROW((void)Record<Drifting>("Drifting").field(&Drifting::limit, "limit", {.default_value = 20}).build(),
               RecordDefinitionError);
  EXPECT_NO_THROW((void)Record<Drifting>("Drifting").field(&Drifting::limit, "limit", {.default_value = 10}).build());
}

TEST(TypedRecordTest, WritesFieldsInDeclarationOrderBaseFirst) {
  SearchRequest request;
  request.query = "q";
  request.owner.login = "me";
  request.response_fields = std::vector<std::string>{"id"};
  request.weights = {{"b", 1.5}, {"a", 2}};
  EXPECT_EQ(ordered(to_json(request)),
            ordered(R"({"response_fields":["id"],"response_filters":null,"query":"q","page_size":30,"labels":[],
                        "owner":{"login":"me","id":null},"priority":null,"weights":{"b":1.5,"a":2.0},
                        "threshold":0.5,"archived":false})"));
  // What is written validates back to the same record.
  EXPECT_EQ(ordered(to_json(from_json<SearchRequest>(to_json(request)))), ordered(to_json(request)));
}

}  // namespace
}  // namespace vesk::record
