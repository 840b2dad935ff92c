// What parsing takes from the heap, counted by replacing the program's operator new: a
// long text costs its values and little more, never the values held twice over.

#include "fakes/counted_heap.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::json {
namespace {

namespace heap = fakes::counted_heap;

struct Usage {
  std::size_t peak;  // most held at once while parsing, above what was held before
  std::size_t kept;  // held by the parsed value
};

Usage parse_counted(const std::string& text) {
  const std::size_t before = heap::held.load();
  heap::peak = before;
  Value value = parse(text);
  return {heap::peak.load() - before, heap::held.load() - before};
}

std::string repeated(const std::string& open, const std::string& item, const std::string& close) {
  std::string text = open + item;
  while (text.size() < (4u << 20)) text += "," + item;
  return text + close;
}

struct MemoryCase {
  const char* name;
  std::string text;
};

TEST(ParseMemory, ALongTextCostsItsValuesOnce) {
  std::string members = "{";
  for (int i = 0; members.size() < (4u << 20); ++i) {
    members += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  members.back() = '}';
  const MemoryCase cases[] = {
      {"numbers", repeated("[", "0", "]")},
      {"empty arrays", repeated("[", "[]", "]")},
      {"small objects", repeated("[", R"({"k":"v"})", "]")},
      {"one large object", members},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Usage usage = parse_counted(c.text);
    // While parsing, nothing beyond the value itself grows with the text but the count of
    // members the first reading keeps for every array and object (4 bytes for at least 2 of
    // text, in a list that may stand at twice its size while it grows). Read once, the long
    // array of numbers held its values twice: 24 times its text.
    EXPECT_LE(usage.peak, usage.kept + c.text.size() * 4);
  }
}

}  // namespace
}  // namespace vesk::json
