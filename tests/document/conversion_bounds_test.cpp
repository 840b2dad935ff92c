// What a hostile document may cost: PDF reading runs in a child under an
// address-space and a time limit, so a small PDF that would take minutes and
// gigabytes costs a child that is stopped, never the process that asked; and
// conversions at once are bounded, the ones beyond refused with 503.

#include "document/conversion_slots.hpp"
#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document_fixtures.hpp"
#include "hostile_pdfs.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
  // Large enough to take the reader several times the 1 s limit below even
  // on a fast machine (16 MiB took it about 1 s).
  const std::string huge_stream = testing::pdf_with_huge_content_stream(48);
  const std::string nested_forms = testing::pdf_of_nested_forms(6, 10);
  // Both are small files: what they cost comes from what they make a reader do.
  ASSERT_LT(huge_stream.size(), 96u * 1024);
  ASSERT_LT(nested_forms.size(), 4u * 1024);
  struct Case {
    const char* name;
    const std::string& pdf;
    MarkdownLimits limits;
    std::string message;
  };
  const Case cases[]{
      // Read in one piece, each takes the reader minutes, between two pages
      // where no check could stop it.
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
  for (const std::string* content : {&pdf, &docx}) {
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
