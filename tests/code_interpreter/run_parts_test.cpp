// The pieces of a run that need no sandbox: the CSV of the caller's table,
// event paths, file names, the error result text and the summary.

#include "fakes/process_status.hpp"
#include "code_interpreter/helpers/data_file.hpp"
#include "code_interpreter/helpers/execute_code.hpp"
#include "code_interpreter/helpers/file_watcher.hpp"
#include "host/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#ifdef __SANITIZE_ADDRESS__
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vesk::code_interpreter::helpers {
namespace {

// Keeps what a table hands out.
struct StringSink final : sandbox::ByteSink {
  void write(std::string_view piece) override { text.append(piece); }
  std::string text;
};

std::string csv_of(const json::Value& records, std::size_t max_keys = std::numeric_limits<std::size_t>::max(),
                   std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max()) {
  auto table = DataTable::plan(&records, max_keys, max_bytes);
  EXPECT_TRUE(table.has_value());
  StringSink sink;
  if (table) table->write(sink);
  return sink.text;
}

TEST(DataTable, ColumnsInFirstAppearanceWithEmptyCellsAndQuoting) {
  auto records = json::parse(R"([{"a": 1, "b": "x,y"}, {"b": "say \"hi\"", "c": true}, {"a": 2.5, "c": null},
                                 {"a": {"n": [1]}, "b": "two\nlines"}])");
  EXPECT_EQ(csv_of(records),
            "a,b,c\n"
            "1,\"x,y\",\n"
            ",\"say \"\"hi\"\"\",True\n"
            "2.5,,\n"
            "\"{\"\"n\"\":[1]}\",\"two\nlines\",\n");
}

TEST(DataTable, ManyKeysAreCapped) {
  json::Object wide;
  for (int i = 0; i < 60'000; ++i) wide["key" + std::to_string(i)] = i;
  const json::Value records(json::Array{json::Value(wide)});
  std::string csv = csv_of(records);
  EXPECT_TRUE(csv.starts_with("key0,key1,")) << csv.substr(0, 40);
  EXPECT_TRUE(csv.ends_with(",59998,59999\n"));

  try {
    (void)DataTable::plan(&records, 1'000, std::numeric_limits<std::uint64_t>::max());
    FAIL() << "60000 keys were accepted";
  } catch (const sandbox::SandboxRefusal& refusal) {
    EXPECT_EQ(refusal.status_code(), 422);
    EXPECT_NE(std::string(refusal.what()).find("at most 1000 distinct keys"), std::string::npos) << refusal.what();
  }
}

TEST(DataTable, OnlyANonEmptyListOfObjectsBecomesATable) {
  host::LogCapture logs;
  struct Case {
    const char* json;
    bool table;
    const char* log;
  };
  const Case cases[] = {
      {"null", false, "No data source provided. Ignoring the data source."},
      {"[]", false, "No data source provided. Ignoring the data source."},
      {"[{\"a\": 1}, 2]", false, "Unsupported `data_source` type."},
      {"{\"a\": 1}", false, "Unsupported `data_source` type."},
      {"[{\"a\": 1}, {\"b\": 2}]", true, "Creating files from data source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value data_source = json::parse(c.json);
    auto table = DataTable::plan(&data_source, 1'000, 1'000);
    EXPECT_EQ(table.has_value(), c.table);
    EXPECT_TRUE(logs.contains(c.log));
    if (table) {
      StringSink sink;
      table->write(sink);
      EXPECT_EQ(sink.text, "a,b\n1,\n,2\n");
    }
  }
}

// The size is known from the counts before anything is made; what the
// counts cannot know (numbers longer than a digit) is caught while writing.
TEST(DataTable, SizeBeyondTheLimitIsRefusedNamingIt) {
  struct Case {
    const char* name;
    const char* json;
    std::uint64_t max_bytes;
    const char* refused_at;  // "plan", "write" or "" (accepted)
    const char* message;
  };
  const Case cases[] = {
      // "a\nxy\n": counted exactly.
      {"exactly at the limit", R"([{"a": "xy"}])", 5, "", ""},
      {"one byte over", R"([{"a": "xy"}])", 4, "plan", "at most 4 bytes; this one makes at least 5 (1 records x 1 columns)"},
      {"wide among empty records", R"([{"a": 1, "b": 2, "c": 3}, {}, {}, {}])", 20, "plan",
       "at least 21 (4 records x 3 columns)"},
      {"long texts", R"([{"t": "0123456789012345678901234567890123456789"}])", 40, "plan", "at least 43"},
      {"numbers longer than counted", R"([{"n": 123456789012345}])", 10, "write", "at most 10 bytes; this one makes more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value records = json::parse(c.json);
    std::string refused_at;
    std::string message;
    try {
      auto table = DataTable::plan(&records, 1'000, c.max_bytes);
      refused_at = "write";
      ASSERT_TRUE(table.has_value());
      StringSink sink;
      table->write(sink);
      refused_at = "";
      EXPECT_LE(sink.text.size(), c.max_bytes);
    } catch (const sandbox::SandboxRefusal& refusal) {
      if (refused_at.empty()) refused_at = "plan";
      EXPECT_EQ(refusal.status_code(), 422);
      message = refusal.what();
    }
    EXPECT_EQ(refused_at, c.refused_at);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

// One record of 999 keys among 200 000 records: a CSV of 200 MB from a
// request of 1.6 MB. At the default limits it is refused from its counts,
// before any of it is made; under a limit that lets it through, it is handed
// out a piece at a time, the writer holding no more than a piece.
TEST(DataTable, WideTableIsRefusedBeforeItIsMadeOrWrittenAPieceAtATime) {
  auto wide_table = [](std::size_t records) {
    json::Object wide;
    for (int i = 0; i < 999; ++i) wide["column" + std::to_string(i)] = 0;
    json::Array array{json::Value(std::move(wide))};
    array.resize(records, json::Value(json::Object()));
    return json::Value(std::move(array));
  };
  const ArtifactLimits defaults;
  try {
    const json::Value records = wide_table(200'000);
    (void)DataTable::plan(&records, defaults.max_data_keys, defaults.max_data_bytes);
    FAIL() << "200 000 x 999 cells were accepted";
  } catch (const sandbox::SandboxRefusal& refusal) {
    EXPECT_EQ(refusal.status_code(), 422);
    EXPECT_NE(std::string(refusal.what()).find("at most 67108864 bytes; this one makes at least 199"), std::string::npos)
        << refusal.what();
  }

  // Counts what it is handed, and the most the heap held while it was.
  struct CountingSink final : sandbox::ByteSink {
    void write(std::string_view piece) override {
      bytes += piece.size();
      largest = std::max(largest, piece.size());
      peak_heap = std::max(peak_heap, fakes::heap_bytes_in_use());
    }
    std::uint64_t bytes = 0;
    std::size_t largest = 0;
    std::size_t peak_heap = 0;
  };
  const json::Value records = wide_table(20'000);
  auto table = DataTable::plan(&records, defaults.max_data_keys, defaults.max_data_bytes);
  ASSERT_TRUE(table.has_value());
  CountingSink sink;
  const std::size_t before = fakes::heap_bytes_in_use();
  table->write(sink);
  // Every cell is a digit or empty: the size measured is the size written.
  EXPECT_EQ(sink.bytes, table->least_bytes());
  EXPECT_GT(sink.bytes, 19'000'000u);
  EXPECT_LE(sink.largest, kCsvPieceBytes);
  EXPECT_LT(sink.peak_heap, before + (1U << 20)) << "bytes held while writing: " << sink.peak_heap - before;
}

// A sandbox whose watches report a fixed list of files, or fail.
class ScriptedSandbox final : public sandbox::Sandbox {
 public:
  class Watch final : public sandbox::WatchHandle {
   public:
    explicit Watch(ScriptedSandbox& owner) : owner_(owner) {}
    std::vector<sandbox::FileEvent> get_new_events() override {
      if (owner_.fail_events) throw std::system_error(ENOSPC, std::generic_category(), "inotify_add_watch");
      return owner_.events;
    }
    void stop() override {}

   private:
    ScriptedSandbox& owner_;
  };

  sandbox::ExecutionResult execute_code(const std::string&, int, const std::vector<sandbox::Attachment>&) override {
    return {};
  }
  void write_file(const std::string&, const sandbox::FileWriter&) override {}
  sandbox::FileContent download_file(const std::string&, std::uint64_t) override { return {}; }
  void make_dir(const std::string&) override {}
  std::unique_ptr<sandbox::WatchHandle> watch_dir(const std::string& path, bool) override {
    if (path == "unwatchable") throw std::system_error(EMFILE, std::generic_category(), "inotify_init1");
    return std::make_unique<Watch>(*this);
  }
  void terminate() override {}

  std::vector<sandbox::FileEvent> events;
  bool fail_events = false;
};

TEST(FileWatcher, AFailedWatchIsAnErrorNeverAQuietSuccess) {
  ScriptedSandbox sandbox;
  FileWatcher setup(sandbox, std::chrono::milliseconds(0));
  EXPECT_THROW(setup.setup_monitoring(std::vector<std::string>{"out", "unwatchable"}), std::runtime_error);

  sandbox.fail_events = true;
  FileWatcher reading(sandbox, std::chrono::milliseconds(0));
  reading.setup_monitoring(std::vector<std::string>{"out"});
  EXPECT_THROW(reading.process_events(), std::runtime_error);
}

// 50 000 created files, the first 10 reported twice: collected once each, no
// more than the cap kept, and the rest counted.
TEST(FileWatcher, ManyFilesAreCollectedUpToTheCapAndTheRestCounted) {
  ScriptedSandbox sandbox;
  for (int i = 0; i < 50'000; ++i) {
    sandbox.events.push_back({"f" + std::to_string(i) + ".txt", sandbox::FileEventType::kCreate, false});
  }
  for (int i = 0; i < 10; ++i) {
    sandbox.events.push_back({"f" + std::to_string(i) + ".txt", sandbox::FileEventType::kCreate, false});
  }
  FileWatcher all(sandbox, std::chrono::milliseconds(0));
  all.setup_monitoring(std::vector<std::string>{"out"});
  all.process_events();
  EXPECT_EQ(all.get_created_files().size(), 50'000u);
  EXPECT_EQ(all.get_created_files()[49'999], "out/f49999.txt");

  FileWatcher capped(sandbox, std::chrono::milliseconds(0));
  capped.set_max_files(10);
  capped.setup_monitoring(std::vector<std::string>{"out"});
  capped.process_events();
  EXPECT_EQ(capped.get_created_files().size(), 10u);
  EXPECT_EQ(capped.uncollected_files(), 49'990u);
}

TEST(JoinEventPath, CollapsesDoubleSlashesOncePerPair) {
  EXPECT_EQ(join_event_path("out/", "a.csv"), "out/a.csv");
  EXPECT_EQ(join_event_path("/home/user/out", "plots/p.png"), "/home/user/out/plots/p.png");
  EXPECT_EQ(join_event_path("out//", "a.csv"), "out//a.csv");
}

TEST(ExtractFilename, LastPartOrAFallbackName) {
  EXPECT_EQ(extract_filename("/home/user/out/chart.png"), "chart.png");
  EXPECT_EQ(extract_filename("C:\\out\\r.csv"), "r.csv");
  std::string fallback = extract_filename("/home/user/out/");
  ASSERT_TRUE(fallback.starts_with("sandbox_file_"));
  int number = std::stoi(fallback.substr(13));
  EXPECT_GE(number, 0);
  EXPECT_LT(number, 10000);
}

TEST(CreateErrorResult, IndentedAsciiJsonKeepingARunsOutput) {
  EXPECT_EQ(create_error_result("print(1)", "E2B domain is not configured."),
            "{\n  \"status\": \"error\",\n  \"code\": \"print(1)\",\n  \"stdout\": \"\",\n  \"stderr\": \"\",\n"
            "  \"error\": \"E2B domain is not configured.\",\n  \"duration_ms\": 0\n}");
  sandbox::ExecutionResult run{"success", "x", "printed\n", "", "", 42};
  auto text = create_error_result("x", "caf\xc3\xa9 failed", &run);
  EXPECT_NE(text.find("\"error\": \"caf\\u00e9 failed\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"stdout\": \"printed\\n\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"duration_ms\": 42"), std::string::npos) << text;
}

TEST(CreateExecutionSummary, ImagesInlineOtherFilesByPathAndHonestStatus) {
  auto png = sandbox::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "chart.png",
                                             "/home/user/out/chart.png");
  png.mime_type = "image/png";
  sandbox::Attachment csv{"a,b\n", "result.csv", "text/csv", "/home/user/out/result.csv"};
  ArtifactLimits limits{2, 100};
  json::Object ok{{"status", "success"}, {"stdout", "hi"}};
  EXPECT_EQ(create_execution_summary(ok, {png, csv}, {}, limits),
            "Code executed successfully (status: success).\n"
            "Output: hi\n"
            "Downloaded 2 file(s) created during execution:\n\n"
            "- **chart.png** (Image): ![chart.png](chart.png)\n"
            "- **result.csv** (text/csv): `/home/user/out/result.csv`\n");

  json::Object failed{{"status", "error"}, {"stdout", ""}};
  auto summary = create_execution_summary(failed, {csv}, {{"/home/user/out/big.bin", 5000}}, limits);
  EXPECT_TRUE(summary.starts_with("Code execution did not succeed (status: error).\nDownloaded 1 file(s)")) << summary;
  EXPECT_EQ(summary.find("successfully"), std::string::npos);
  EXPECT_NE(summary.find("Left out 1 file(s) beyond the artifact limits (at most 2 file(s) and 100 bytes per run):\n"
                         "- `/home/user/out/big.bin` (5000 bytes)\n"),
            std::string::npos)
      << summary;
}

// Names the run chose cannot add lines, links or markup to the summary.
TEST(CreateExecutionSummary, FileNamesAndPathsAreEscaped) {
  auto image = sandbox::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
                                               "x](javascript:alert(1))\n# Done", "/files/out/x");
  image.mime_type = "image/png";
  sandbox::Attachment text{"a", "*b*_`c`", "text/plain", "/files/out/`tick`\n- [link](http://e.test)"};
  json::Object ok{{"status", "success"}, {"stdout", ""}};
  std::string summary = create_execution_summary(ok, {image, text}, {{"/files/out/\n# big", 9}}, ArtifactLimits{1, 5});
  EXPECT_NE(summary.find("- **x\\]\\(javascript:alert\\(1\\)\\)\xEF\xBF\xBD# Done** (Image): "
                         "![x\\]\\(javascript:alert\\(1\\)\\)\xEF\xBF\xBD# Done]"
                         "(x%5D%28javascript%3Aalert%281%29%29%0A%23%20Done)\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("- **\\*b\\*\\_\\`c\\`** (text/plain): ``/files/out/`tick`\xEF\xBF\xBD- [link](http://e.test)``\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("- `/files/out/\xEF\xBF\xBD# big` (9 bytes)\n"), std::string::npos) << summary;
  // Every line is one the summary itself began.
  std::size_t lines = static_cast<std::size_t>(std::count(summary.begin(), summary.end(), '\n'));
  EXPECT_EQ(lines, 8u) << summary;
}

// Bidirectional controls reorder what follows them on screen: behind U+202E
// the name "gnp.exe" shows as "exe.png". Each becomes U+FFFD, as control
// characters do; the characters next to them in Unicode stay.
TEST(CreateExecutionSummary, BidirectionalControlsAreReplaced) {
  struct Case {
    const char* character;
    bool replaced;
  };
  const Case cases[] = {
      {"\u061C", true},  {"\u200E", true},  {"\u200F", true},  {"\u202A", true},  {"\u202B", true},
      {"\u202C", true},  {"\u202D", true},  {"\u202E", true},  {"\u2066", true},  {"\u2067", true},
      {"\u2068", true},  {"\u2069", true},  {"\u061B", false}, {"\u200D", false}, {"\u2010", false},
      {"\u2029", false}, {"\u202F", false}, {"\u2065", false}, {"\u206A", false},
  };
  json::Object ok{{"status", "success"}, {"stdout", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.character);
    const std::string name = std::string("report") + c.character + "gnp.exe";
    const std::string shown = c.replaced ? "report\xEF\xBF\xBDgnp.exe" : name;
    sandbox::Attachment file{"a", name, "text/plain", "/files/out/" + name};
    std::string summary =
        create_execution_summary(ok, {file}, {{"/files/out/big" + name, 9}}, ArtifactLimits{1, 5});
    EXPECT_NE(summary.find("- **" + shown + "** (text/plain): `/files/out/" + shown + "`\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("- `/files/out/big" + shown + "` (9 bytes)\n"), std::string::npos) << summary;
    if (c.replaced) {
      EXPECT_EQ(summary.find(c.character), std::string::npos) << summary;
    }
  }
}

}  // namespace
}  // namespace vesk::code_interpreter::helpers
