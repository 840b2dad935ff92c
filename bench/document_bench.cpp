// Document-to-Markdown costs for the Drive conversion: a 50-page PDF and a
// 50-slide PPTX read in-process, a 50-section DOCX through sandboxed pandoc.
// Peer for the DOCX case: bare pandoc on a file already on disk (no working
// directory, no limits, no sandbox), so the ratio is what our wrapping costs.
// Each case's limit is the reader's time limit (60 s). The hostile PPTX cases
// report how much one small file hostile to the in-process reader grows this
// process at the peak, against the bound of 256 MiB it must stay under.

#include "document/markdown.hpp"
#include "document/pandoc.hpp"
#include "document/temporary_directory.hpp"
#include "document/document_fixtures.hpp"
#include "document/errors.hpp"
#include "document/hostile_pptx.hpp"
#include "host/runtime/allocator.hpp"
#include "utils/process.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>

namespace {

namespace document = vesk::document;
namespace fixtures = vesk::document::testing;

constexpr int kParts = 50;

std::string sentence(int i) { return "Section " + std::to_string(i) + " explains the plan for the next quarter"; }

const std::string& pdf() {
  static const std::string bytes = [] {
    std::vector<std::vector<std::string>> pages;
    for (int i = 0; i < kParts; ++i) pages.push_back(std::vector<std::string>(40, sentence(i)));
    return fixtures::pdf_of(pages);
  }();
  return bytes;
}

const std::string& pptx() {
  static const std::string bytes = [] {
    std::vector<fixtures::Slide> slides;
    for (int i = 0; i < kParts; ++i) {
      slides.push_back({.title = "Slide " + std::to_string(i),
                        .paragraphs = std::vector<std::string>(8, sentence(i)),
                        .table = {{"Region", "Sales"}, {"North", "12"}, {"South", "7"}}});
    }
    return fixtures::pptx_of(slides);
  }();
  return bytes;
}

const std::string& docx() {
  static const std::string bytes = [] {
    std::string markdown;
    for (int i = 0; i < kParts; ++i) markdown += "## " + sentence(i) + "\n\n" + sentence(i) + " in detail.\n\n";
    return fixtures::docx_of(markdown);
  }();
  return bytes;
}

void read_as_markdown(benchmark::State& state, const std::string& bytes) {
  std::size_t out = 0;
  for (auto _ : state) out = document::to_markdown(bytes).size();
  state.counters["markdown_bytes"] = static_cast<double>(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_PdfToMarkdown(benchmark::State& state) { read_as_markdown(state, pdf()); }
void BM_PptxToMarkdown(benchmark::State& state) { read_as_markdown(state, pptx()); }
void BM_DocxToMarkdown(benchmark::State& state) { read_as_markdown(state, docx()); }

void BM_DocxBarePandocPeer(benchmark::State& state) {
  const document::TemporaryDirectory directory;
  const auto input = directory.path() / "input.docx";
  std::ofstream(input, std::ios::binary) << docx();
  vesk::utils::ProcessSpec spec;
  spec.argv = {"/usr/bin/pandoc", "--from", "docx", "--to", "gfm", "--wrap=none", input.string()};
  spec.output_limit = 64UL << 20;
  for (auto _ : state) {
    const auto outcome = vesk::utils::run_process(spec);
    if (outcome.exit_code != 0) state.SkipWithError("pandoc failed");
    benchmark::DoNotOptimize(outcome.stdout_text.size());
  }
}

// VmHWM in KiB since the last reset.
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

constexpr double kHostileBoundMib = 256;

void hostile_pptx(benchmark::State& state, const std::function<std::string()>& make) {
  const std::string bytes = make();
  double peak_mib = 0;
  for (auto _ : state) {
    vesk::host::runtime::return_freed_pages();  // what earlier work freed is counted when reused
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_memory_kib();
    try {
      (void)document::to_markdown(bytes);
      state.SkipWithError("the hostile file was read");
    } catch (const document::DocumentError&) {
    }
    peak_mib = std::max(peak_mib, static_cast<double>(peak_memory_kib() - before) / 1024);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.counters["peak_growth_mib"] = peak_mib;
  state.counters["ratio_to_256mib"] = peak_mib / kHostileBoundMib;
}

void BM_HostilePptxTinyElements(benchmark::State& state) { hostile_pptx(state, fixtures::pptx_of_tiny_elements); }
void BM_HostilePptxWideTable(benchmark::State& state) {
  hostile_pptx(state, [] { return fixtures::pptx_of_wide_table(3'000, 20'000); });
}
void BM_HostilePptxRepeatedSlide(benchmark::State& state) { hostile_pptx(state, fixtures::pptx_of_repeated_slide); }

BENCHMARK(BM_PdfToMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PptxToMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocxToMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocxBarePandocPeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostilePptxTinyElements)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HostilePptxWideTable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HostilePptxRepeatedSlide)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
