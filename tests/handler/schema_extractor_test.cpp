#include "handler/response/pagination_meta.hpp"
#include "handler/schema.hpp"
#include "record/enum_spec.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::handler {
namespace {

enum class Color { kRed, kBlue };

const record::EnumSpec<Color>& describe_enum(Color) {
  static const record::EnumSpec<Color> spec("Color", {{Color::kRed, "red"}, {Color::kBlue, "blue"}});
  return spec;
}

struct Inner {
  std::string name;
  static const record::RecordType& record_type() {
    static const auto type = record::Record<Inner>("Inner").field(&Inner::name, "name").build();
    return *type;
  }
};

struct Outer {
  Color color = Color::kRed;
  Inner inner;
  std::vector<Inner> inners;
  std::optional<Color> maybe;
  static const record::RecordType& record_type() {
    static const auto type = record::Record<Outer>("Outer")
                                 .field(&Outer::color, "color")
                                 .field(&Outer::inner, "inner")
                                 .field(&Outer::inners, "inners")
                                 .field(&Outer::maybe, "maybe", {.default_value = nullptr})
                                 .build();
    return *type;
  }
};

RouteHandlerPtr declared(std::vector<Param> params, std::optional<record::Type> result = std::nullopt) {
  return std::make_shared<RouteHandler>("r", "", std::move(params), std::move(result),
                                        [](const RouteArgs&) { return RouteResult(); });
}

TEST(SchemaExtractor, TypeRules) {
  using record::Type;
  struct Case {
    const char* name;
    Type type;
    const char* expected;
  };
  const Case kCases[] = {
      {"text", Type::str(), R"({"type":"string"})"},
      {"integer", Type::integer(), R"({"type":"integer"})"},
      {"float", Type::number(), R"({"type":"number"})"},
      {"boolean is never integer", Type::boolean(), R"({"type":"boolean"})"},
      {"bare list", Type::list(), R"({"type":"array","items":{"type":"any"}})"},
      {"list of integers", Type::list(Type::integer()), R"({"type":"array","items":{"type":"integer"}})"},
      {"optional integer", Type::optional(Type::integer()), R"({"type":"integer"})"},
      {"null first", Type::union_of({Type::null(), Type::integer()}), R"({"type":"any"})"},
      {"union of two non-null types", Type::union_of({Type::integer(), Type::str()}), R"({"type":"any"})"},
      {"optional union", Type::optional(Type::union_of({Type::integer(), Type::str()})), R"({"type":"any"})"},
      {"bare map", Type::map(), R"({"type":"object"})"},
      {"typed map", Type::map(Type::str(), Type::integer()), R"({"type":"any"})"},
      {"enumeration", record::type_of<Color>(), R"({"type":"any"})"},
      {"tuple", Type::tuple({Type::str(), Type::str()}), R"({"type":"any"})"},
      {"Any", Type::any(), R"({"type":"any"})"},
      {"other classes", Type::opaque("Request"), R"({"type":"any"})"},
      {"data class", record::type_of<PaginationMeta>(),
       R"({"type":"object","properties":{"page":{"type":"integer"},"limit":{"type":"integer"},"total":{"type":"integer"}}})"},
  };
  const BaseSchemaExtractor extractor;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(extractor.get_type_schema(c.type)), c.expected);
  }
}

TEST(SchemaExtractor, RecordDocumentsGetTypesAtTheirReferences) {
  const BaseSchemaExtractor extractor;
  const json::Value document = extractor.get_type_schema(record::type_of<Outer>());
  const auto& properties = document.at("properties");
  EXPECT_EQ(properties.at("color").at("type"), "string");
  EXPECT_EQ(properties.at("inner").at("type"), "object");
  EXPECT_EQ(properties.at("inners").at("items").at("type"), "object");
  EXPECT_EQ(properties.at("maybe").at("anyOf").at(0).at("type"), "string");
  EXPECT_EQ(document.at("$defs").at("Color").at("enum"), json::parse(R"(["red","blue"])"));

  // A list of records carries the record's whole document, definitions included.
  const json::Value list = extractor.get_type_schema(record::type_of<std::vector<Outer>>());
  EXPECT_EQ(list.at("items").at("title"), "Outer");
  EXPECT_TRUE(list.at("items").as_object().contains("$defs"));
}

TEST(SchemaExtractor, AddTypesToRefs) {
  struct Case {
    const char* name;
    const char* schema;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {"enumeration and record references",
       R"({"a":{"$ref":"#/$defs/E"},"b":{"$ref":"#/$defs/R"},"$defs":{"E":{"enum":[1,2]},"R":{"type":"object"}}})",
       R"({"a":{"$ref":"#/$defs/E","type":"string"},"b":{"$ref":"#/$defs/R","type":"object"},"$defs":{"E":{"enum":[1,2]},"R":{"type":"object"}}})"},
      {"an existing type stays", R"({"a":{"$ref":"#/$defs/E","type":"integer"},"$defs":{"E":{"enum":[1]}}})",
       R"({"a":{"$ref":"#/$defs/E","type":"integer"},"$defs":{"E":{"enum":[1]}}})"},
      {"a reference elsewhere is an object", R"({"$ref":"other.json#/E"})", R"({"$ref":"other.json#/E","type":"object"})"},
      {"items and lists of alternatives",
       R"({"items":{"$ref":"#/$defs/E"},"anyOf":[{"$ref":"#/$defs/E"},{"type":"null"}],"$defs":{"E":{"enum":["x"]}}})",
       R"({"items":{"$ref":"#/$defs/E","type":"string"},"anyOf":[{"$ref":"#/$defs/E","type":"string"},{"type":"null"}],"$defs":{"E":{"enum":["x"]}}})"},
      {"inside definitions", R"({"$defs":{"R":{"properties":{"e":{"$ref":"#/$defs/E"}}},"E":{"enum":["x"]}}})",
       R"({"$defs":{"R":{"properties":{"e":{"$ref":"#/$defs/E","type":"string"}}},"E":{"enum":["x"]}}})"},
      {"not an object", R"([{"$ref":"#/x"}])", R"([{"$ref":"#/x"}])"},
  };
  const BaseSchemaExtractor extractor;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json::Value schema = json::parse(c.schema);
    extractor.add_types_to_refs(schema);
    EXPECT_EQ(json::dump(schema), json::dump(json::parse(c.expected)));
  }
}

TEST(SchemaExtractor, IsEnumRef) {
  const json::Value root = json::parse(R"({"$defs":{"E":{"enum":[]},"R":{"type":"object"},"L":[{"enum":[]}]}})");
  struct Case {
    const char* ref;
    bool expected;
  };
  constexpr Case kCases[] = {
      {"#/$defs/E", true},  {"#/$defs/R", false},  {"$defs/E", false},  {"##/$defs/E", false},
      {"#//$defs/E", true}, {"#/$defs/E/x", false}, {"#/$defs/L/0", false}, {"#/$defs/Missing", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(BaseSchemaExtractor::is_enum_ref(root, c.ref), c.expected);
  }
}

TEST(SchemaExtractor, RouteParametersInDeclarationOrder) {
  const BaseSchemaExtractor extractor;
  EXPECT_TRUE(extractor.get_route_parameters(*declared({})).empty());
  const auto route = declared({{"self", record::Type::any(), std::nullopt},
                               {"owner", record::Type::str(), std::nullopt},
                               {"cursor", record::Type::optional(record::Type::str()), json::Value(nullptr)},
                               {"anything", std::nullopt, std::nullopt}});
  EXPECT_EQ(json::dump(extractor.get_route_parameters(*route)),
            R"({"owner":{"name":"owner","required":true,"schema":{"type":"string"}},)"
            R"("cursor":{"name":"cursor","required":false,"schema":{"type":"string"}},)"
            R"("anything":{"name":"anything","required":true,"schema":{"type":"any"}}})");
}

TEST(SchemaExtractor, DerivedConstraintsMergeIntoEntries) {
  struct Constrained : BaseSchemaExtractor {
    json::Object get_param_constraints(const Param&) const override {
      return json::Object{{"required", true}, {"description", "d"}};
    }
  };
  const Constrained extractor;
  const auto route = declared({{"page", record::Type::integer(), json::Value(1)}});
  EXPECT_EQ(json::dump(extractor.get_route_parameters(*route)),
            R"({"page":{"name":"page","required":true,"schema":{"type":"integer"},"description":"d"}})");
}

TEST(SchemaExtractor, RequestBodyIsTheRecordNamedRequest) {
  const BaseSchemaExtractor extractor;
  const auto with_body = declared({{"headers", record::type_of<Inner>(), std::nullopt},
                                   {"request", record::type_of<Outer>(), std::nullopt}});
  ASSERT_TRUE(extractor.get_request_body(*with_body).has_value());
  EXPECT_EQ(extractor.get_request_body(*with_body)->at("title"), "Outer");
  EXPECT_FALSE(extractor.get_request_body(*declared({{"body", record::type_of<Outer>(), std::nullopt}})));
  EXPECT_FALSE(extractor.get_request_body(*declared({{"request", record::Type::map(), std::nullopt}})));
  EXPECT_FALSE(extractor.get_request_body(*declared({{"request", std::nullopt, std::nullopt}})));
}

TEST(SchemaExtractor, ResponseSchema) {
  using record::Type;
  const BaseSchemaExtractor extractor;
  const json::Value pair = extractor.get_response_schema(
      *declared({}, Type::tuple({record::type_of<std::vector<Inner>>(), record::type_of<PaginationMeta>()})));
  EXPECT_EQ(pair.at("type"), "object");
  EXPECT_EQ(pair.at("properties").at("data").at("items").at("title"), "Inner");
  EXPECT_EQ(pair.at("properties").at("meta").at("properties").at("total").at("type"), "integer");
  EXPECT_EQ(json::dump(extractor.get_response_schema(*declared({}, Type::tuple({Type::str(), Type::str(), Type::str()})))),
            R"({"type":"any"})");
  EXPECT_EQ(json::dump(extractor.get_response_schema(*declared({}))), R"({"type":"any"})");
  EXPECT_EQ(extractor.get_response_schema(*declared({}, record::type_of<Inner>())).at("title"), "Inner");
}

}  // namespace
}  // namespace vesk::handler
