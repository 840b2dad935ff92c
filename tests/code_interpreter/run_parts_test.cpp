// The pieces of a run that need no sandbox: CSV upload, event paths, file
// names, the error result text and the summary.

#include "code_interpreter/helper/data_file.hpp"
#include "code_interpreter/helper/execute_code.hpp"
#include "code_interpreter/helper/file_watcher.hpp"
#include "host/logging.hpp"

#include <gtest/gtest.h>

namespace vesk::code_interpreter::helper {
namespace {

TEST(RecordsToCsv, ColumnsInFirstAppearanceWithEmptyCellsAndQuoting) {
  auto records = json::parse(R"([{"a": 1, "b": "x,y"}, {"b": "say \"hi\"", "c": true}, {"a": 2.5, "c": null},
                                 {"a": {"n": [1]}, "b": "two\nlines"}])").as_array();
  EXPECT_EQ(records_to_csv(records),
            "a,b,c\n"
            "1,\"x,y\",\n"
            ",\"say \"\"hi\"\"\",True\n"
            "2.5,,\n"
            "\"{\"\"n\"\":[1]}\",\"two\nlines\",\n");
}

TEST(CreateFiles, OnlyANonEmptyListOfObjectsBecomesDataCsv) {
  host::LogCapture logs;
  struct Case {
    const char* json;
    bool uploads;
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
    auto files = create_files(json::parse(c.json));
    EXPECT_EQ(files.has_value(), c.uploads);
    EXPECT_TRUE(logs.contains(c.log));
    if (files) {
      ASSERT_EQ(files->size(), 1u);
      EXPECT_EQ((*files)[0].filename, "data.csv");
      EXPECT_EQ((*files)[0].data, "a,b\n1,\n,2\n");
    }
  }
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

}  // namespace
}  // namespace vesk::code_interpreter::helper
