// The copy engine on a large source document: reading the whole body into
// structural elements and writing them as one batch's requests. The peer in
// the same run is parsing that document's JSON text, which every copy pays
// anyway before the engine starts; the engine should cost about as much.
#include "google_docs/helpers/copy_content/copy_reader.hpp"
#include "google_docs/helpers/copy_content/paste_writer.hpp"
#include "json/json.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace vesk;
using namespace vesk::google_docs::copy_content;

// Paragraphs of 60 characters; every fifth run of three is a list.
std::string source_document(int paragraphs) {
  json::Array content{json::Object{{"endIndex", 1}, {"sectionBreak", json::Object{}}}};
  std::int64_t at = 1;
  for (int i = 0; i < paragraphs; ++i) {
    const std::string text = std::string(59, static_cast<char>('a' + i % 26)) + "\n";
    json::Object paragraph{
        {"elements", json::Array{json::Object{{"startIndex", at}, {"endIndex", at + 60},
                                              {"textRun", json::Object{{"content", text}, {"textStyle", json::Object{{"bold", i % 2 == 0}}}}}}}},
        {"paragraphStyle", json::Object{{"namedStyleType", i % 7 == 0 ? "HEADING_2" : "NORMAL_TEXT"}}}};
    if (i % 15 < 3) paragraph["bullet"] = json::Object{{"listId", "L" + std::to_string(i / 15)}, {"nestingLevel", i % 3}};
    content.push_back(json::Object{{"startIndex", at}, {"endIndex", at + 60}, {"paragraph", std::move(paragraph)}});
    at += 60;
  }
  json::Object lists;
  for (int i = 0; i <= paragraphs / 15; ++i) {
    lists["L" + std::to_string(i)] = json::parse(R"({"listProperties":{"nestingLevels":[{"glyphType":"DECIMAL"},{"glyphType":"ALPHA"}]}})");
  }
  return json::dump(json::Object{
      {"body", json::Object{{"content", std::move(content)}}},
      {"lists", std::move(lists)},
      {"namedStyles", json::parse(R"({"styles":[{"namedStyleType":"NORMAL_TEXT","textStyle":{"fontSize":{"magnitude":11}},"paragraphStyle":{}},
          {"namedStyleType":"HEADING_2","textStyle":{"bold":true},"paragraphStyle":{"spaceAbove":{"magnitude":18}}}]})")}});
}

void BM_ParseSourceDocument(benchmark::State& state) {
  const std::string text = source_document(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CopyEngineReadAndPaste(benchmark::State& state) {
  const json::Object document = json::parse(source_document(static_cast<int>(state.range(0)))).as_object();
  const json::Object destination = json::parse(R"({"content":[{"endIndex":1},{"startIndex":1,"endIndex":2}]})").as_object();
  std::size_t requests = 0;
  for (auto _ : state) {
    auto [elements, resources] = DocumentCopyReader().read(document, CopyIndex());
    prevent_merged_paragraph_styles(elements, get_paste_location_category(destination, 1));
    std::int64_t index = 1;
    json::Array batch;
    for (const auto& element : elements) {
      for (auto& request : element->paste(index)) batch.push_back(std::move(request));
      index += element->length();
    }
    requests = batch.size();
    benchmark::DoNotOptimize(batch);
  }
  state.counters["requests"] = static_cast<double>(requests);
}

BENCHMARK(BM_ParseSourceDocument)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyEngineReadAndPaste)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
