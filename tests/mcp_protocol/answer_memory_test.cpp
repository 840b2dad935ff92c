// What answering a tool call takes from the heap, counted by replacing the program's
// operator new: the tool's value is kept once and the answer is written from it, so a
// large result costs its value and the answer's text, and no copy of either.

#include "fakes/counted_heap.hpp"
#include "mcp_protocol/server.hpp"
#include "mcp_protocol/tool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::mcp_protocol {
namespace {

namespace heap = fakes::counted_heap;

// Rows whose text is mostly quotes, so that the answer's escaped text is long too.
json::Value large_result() {
  json::Array rows;
  for (int i = 0; i < 40'000; ++i) {
    rows.emplace_back(json::Object{{"name", "\"quoted\" \\ row " + std::to_string(i)}, {"n", i}, {"ok", true}});
  }
  return json::Object{{"rows", std::move(rows)}, {"note", std::string(1 << 20, 'x')}};
}

TEST(McpAnswerMemory, ALargeResultIsHeldOnceWhileItsAnswerIsWritten) {
  const json::Value result = large_result();
  Server server("vesk_demo");
  server.add_tool(make_tool("report", std::nullopt, "report", {},
                            record::Type::map(record::Type::str(), record::Type::any()),
                            [&](Context&, const json::Object&) -> json::Value { return result; }));
  // What the tool's own copy of the value takes.
  std::size_t value_bytes = 0;
  {
    const std::size_t before = heap::held.load();
    const json::Value copy = result;
    value_bytes = heap::held.load() - before;
  }
  const json::Value message = json::parse(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"report"}})");

  const std::size_t before = heap::held.load();
  heap::peak = before;
  const auto answer = server.handle_message(message, nullptr, nullptr);
  const std::size_t peak = heap::peak.load() - before;
  ASSERT_TRUE(answer);

  // The text and the structured content say what the tool gave, as clients read them.
  const json::Value parsed = json::parse(*answer);
  EXPECT_EQ(parsed.at("id"), 7);
  const auto& content = parsed.at("result").at("content").as_array();
  ASSERT_EQ(content.size(), 1U);
  EXPECT_EQ(content[0].at("type"), "text");
  EXPECT_EQ(content[0].at("text").as_string(), json::dump(result));
  EXPECT_EQ(parsed.at("result").at("structuredContent"), result);
  EXPECT_EQ(parsed.at("result").at("isError"), false);
  // The value and the answer, with room for the pieces the text is written in: keeping
  // the text as a string of its own, or growing the answer by doubling, passes this by
  // a third of the answer or more. The answer counts as the block the allocator gave it
  // (a large block is rounded up to its next size), as every block is counted.
  const std::size_t answer_block = malloc_usable_size(const_cast<char*>(answer->data()));
  EXPECT_LE(peak, value_bytes + answer_block + (256U << 10))
      << "value " << value_bytes << ", answer " << answer->size() << " in a block of " << answer_block << ", peak "
      << peak;
}

}  // namespace
}  // namespace vesk::mcp_protocol
