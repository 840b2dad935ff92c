// What a hostile document may cost: PDF reading runs in a child under an
// address-space and a time limit, so a small PDF that would take minutes and
// gigabytes costs a child that is stopped, never the process that asked; PPTX
// reading in this process holds a bounded amount whatever the archive asks
// for; and conversions at once are bounded, the ones beyond refused with 503.

#include "document/conversion_slots.hpp"
#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document_fixtures.hpp"
#include "hostile_pdfs.hpp"
#include "hostile_pptx.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

namespace vesk::document {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The peak resident memory of this process in KiB (VmHWM), since the last
// reset_peak_memory().
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Memory freed earlier (the test's own fixtures) is handed back first, so
// what a reading reuses of it is counted too.
void reset_peak_memory() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Puts the process's bound back however a test ends.
class SlotsCapacity {
 public:
  explicit SlotsCapacity(std::size_t capacity) : saved_(conversion_slots().capacity()) {
    conversion_slots().set_capacity(capacity);
  }
  ~SlotsCapacity() { conversion_slots().set_capacity(saved_); }
  SlotsCapacity(const SlotsCapacity&) = delete;
  SlotsCapacity& operator=(const SlotsCapacity&) = delete;

 private:
  std::size_t saved_;
};

TEST(HostilePdf, CostsABoundedChildNeverTheCaller) {
  // 256 MiB take the reader well over ten times the limit below in every build.
  const std::string huge_stream = testing::pdf_with_huge_content_stream(256);
  const std::string nested_forms = testing::pdf_of_nested_forms(6, 10);
  // Both are small files: what they cost comes from what they make a reader do.
  ASSERT_LT(huge_stream.size(), 512u * 1024);
  ASSERT_LT(nested_forms.size(), 4u * 1024);
  struct Case {
    const char* name;
    const std::string& pdf;
    MarkdownLimits limits;
    std::string message;
  };
  const Case cases[]{
      // Read in one piece, each takes the reader many seconds, between two
      // pages where no check could stop it.
      {"huge content stream", huge_stream, {.time_limit = 1s}, "Reading the PDF took longer than 1 s"},
      {"nested drawing objects", nested_forms, {.time_limit = 1s}, "Reading the PDF took longer than 1 s"},
      // And the nested forms grow the reader by hundreds of megabytes.
      {"nested drawing objects, memory", nested_forms, {.time_limit = 60s, .memory_bytes = 64UL << 20},
       "Reading the PDF needs more than 64 MiB of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_peak_memory();
    const long peak_before = peak_memory_kib();
    const auto started = Clock::now();
    try {
      (void)pdf_to_markdown(c.pdf, c.limits);
      ADD_FAILURE() << "no error";
    } catch (const DocumentError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_LT(Clock::now() - started, 20s);
    EXPECT_LT(peak_memory_kib() - peak_before, 64 * 1024) << "KiB more at the peak";
    EXPECT_EQ(conversion_slots().in_use(), 0u);
  }
}

// What one hostile presentation may add to this process at the default
// settings, all it holds at once included.
constexpr long kPptxMemoryBoundKib = 256 * 1024;

TEST(HostilePptx, HoldsBoundedMemoryAndNamesTheLimitItMeets) {
  struct Case {
    const char* name;
    std::string pptx;
    std::string message;
  };
  const Case cases[]{
      {"tiny elements", testing::pptx_of_tiny_elements(),
       "ppt/slides/slide1.xml needs more than 96 MiB of memory to read"},
      {"wide table", testing::pptx_of_wide_table(3'000, 20'000), "The presentation's text exceeds 16777216 bytes"},
      {"slide listed again and again", testing::pptx_of_repeated_slide(),
       "The archive unpacks to more than 268435456 bytes"},
      {"part over its size", testing::pptx_of_slide(testing::repeated("<a/>", 4'200'000)),
       "The archive entry ppt/slides/slide1.xml is larger than allowed"},
      // 5 MiB of text, but 30 MiB once JSON-escaped in the answer: the cap counts the latter.
      {"control characters", testing::pptx_of_slide(testing::slide_of_shapes(testing::text_shape(std::string(1 << 20, '\x01'))), 5),
       "The presentation's text exceeds 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.pptx.size(), 64u * 1024);
    reset_peak_memory();
    const long peak_before = peak_memory_kib();
    try {
      (void)to_markdown(c.pptx);
      ADD_FAILURE() << "no error";
    } catch (const DocumentError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    const long grown = peak_memory_kib() - peak_before;
    std::printf("hostile PPTX, %s (%zu bytes): peak +%ld MiB, %.2f of the %ld MiB bound\n", c.name, c.pptx.size(),
                grown / 1024, static_cast<double>(grown) / kPptxMemoryBoundKib, kPptxMemoryBoundKib / 1024);
    EXPECT_LT(grown, kPptxMemoryBoundKib) << "KiB more at the peak";
    EXPECT_EQ(conversion_slots().in_use(), 0u);
  }
}

TEST(HostilePptx, GroupsNestedToAnyDepthAreWalkedOnAFibersStack) {
  // Far deeper than a fiber's stack could follow by recursion; the walk
  // runs on the calling fiber itself, not on a thread of the blocking pool.
  const std::string pptx = testing::pptx_of_nested_groups(100'000, "at the bottom");
  ASSERT_LT(pptx.size(), 8u * 1024);
  host::runtime::Executor executor(1);
  EXPECT_EQ(executor.submit([&] { return pptx_to_markdown(pptx); }).get(), "## Slide 1\n\nat the bottom\n");
}

TEST(ConversionSlots, TheBoundComesFromTheSettings) {
  const SlotsCapacity restore(conversion_slots().capacity());
  configure_conversion_slots(host::ConfigService({{"VESK_DOCUMENT_MAX_CONVERSIONS", "3"}}, false));
  EXPECT_EQ(conversion_slots().capacity(), 3u);
  // None set: what half of the machine's memory holds at the default limit.
  configure_conversion_slots(host::ConfigService({}, false));
  EXPECT_EQ(conversion_slots().capacity(), default_conversion_capacity(MarkdownLimits{}.memory_bytes));
  EXPECT_GE(conversion_slots().capacity(), 1u);
  EXPECT_EQ(default_conversion_capacity(~0UL), 1u);
  EXPECT_THROW(configure_conversion_slots(host::ConfigService({{"VESK_DOCUMENT_MAX_CONVERSIONS", "-1"}}, false)),
               std::invalid_argument);
}

TEST(ConversionSlots, ConversionsBeyondTheBoundAreRefusedWith503) {
  const SlotsCapacity bound(1);
  const std::string pdf = testing::pdf_of({{"Report"}});
  const std::string docx = testing::docx_of("# Minutes\n");
  const std::string pptx = testing::pptx_of({{.title = "Agenda"}});
  // A hostile PDF holds the one slot until its reader is stopped.
  std::atomic<bool> done{false};
  std::thread slow([&] {
    try {
      (void)pdf_to_markdown(testing::pdf_of_nested_forms(6, 10), {.time_limit = 3s});
    } catch (const DocumentError&) {
    }
    done = true;
  });
  const auto deadline = Clock::now() + 10s;
  while (conversion_slots().in_use() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(conversion_slots().in_use(), 1u);
  for (const std::string* content : {&pdf, &docx, &pptx}) {
    try {
      (void)to_markdown(*content);
      ADD_FAILURE() << "no refusal";
    } catch (const host::BusyException& error) {
      EXPECT_EQ(error.status_code(), 503);
      EXPECT_EQ(error.retry_after_seconds(), 1);
      EXPECT_STREQ(error.what(), "Too many document conversions are running; try again shortly.");
    }
  }
  slow.join();
  EXPECT_TRUE(done);
  // The slot is free again once the reader was stopped.
  EXPECT_EQ(conversion_slots().in_use(), 0u);
  EXPECT_EQ(to_markdown(pdf), "Report\n");
}

}  // namespace
}  // namespace vesk::document

namespace vesk::document {
namespace {

// Slots are shared like memory: one key holds at most its share of them, so
// another key still converts while the first one's documents are slow.
TEST(ConversionSlots, OneKeyHoldsAtMostItsShareOfTheSlots) {
  auto& budget = host::runtime::memory_budget();
  const std::size_t total = budget.total_bytes();
  const std::size_t per_key = budget.per_key_bytes();
  budget.set_limits(std::size_t{1} << 30U, std::size_t{1} << 29U);  // a key may hold half
  ConversionSlots slots(4);
  const std::size_t busy = host::runtime::MemoryBudget::key_slot("busy key");
  const std::size_t other = host::runtime::MemoryBudget::key_slot("other key");
  const auto acquire_as = [&slots](std::size_t key) {
    const host::runtime::ContextScope scope(host::runtime::WorkContext{nullptr, key});
    return slots.acquire();
  };
  {
    std::vector<ConversionSlots::Slot> held;
    held.push_back(acquire_as(busy));
    held.push_back(acquire_as(busy));
    try {
      (void)acquire_as(busy);
      ADD_FAILURE() << "one key took more than its share";
    } catch (const host::BusyException& error) {
      EXPECT_EQ(error.status_code(), 503);
      EXPECT_NE(std::string(error.what()).find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos) << error.what();
    }
    held.push_back(acquire_as(other));
    held.push_back(acquire_as(other));
    EXPECT_EQ(slots.in_use(), 4u);
  }
  // Given back with the slots: the key may take its share again.
  EXPECT_EQ(slots.in_use(), 0u);
  const auto again = acquire_as(busy);
  budget.set_limits(total, per_key);
}

}  // namespace
}  // namespace vesk::document
