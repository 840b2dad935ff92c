// What a hostile document may cost: PDF reading runs in a child under an
// address-space and a time limit, so a small PDF that would take minutes and
// gigabytes costs a child that is stopped, never the process that asked; PPTX
// reading in this process holds a bounded amount whatever the archive asks
// for; and conversions at once are bounded, the ones beyond waiting their
// turn and refused with 503 past their time.

#include "document/conversion_permits.hpp"
#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document_fixtures.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "hostile_pdfs.hpp"
#include "hostile_pptx.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/allocator.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::document {
namespace {

using namespace std::chrono_literals;

// The time limit of a case that shows another limit: one no loaded machine
// reaches first, so the case meets the limit it names however slowly it runs.
constexpr std::chrono::milliseconds kTimeNoMachineReaches = 1h;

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
  host::runtime::return_freed_pages();
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Puts the process's bound back however a test ends.
class ConversionCapacity {
 public:
  explicit ConversionCapacity(std::size_t capacity) : saved_(conversion_permits().capacity()) {
    conversion_permits().set_capacity(capacity);
  }
  ~ConversionCapacity() { conversion_permits().set_capacity(saved_); }
  ConversionCapacity(const ConversionCapacity&) = delete;
  ConversionCapacity& operator=(const ConversionCapacity&) = delete;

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
      {"nested drawing objects, memory", nested_forms, {.time_limit = kTimeNoMachineReaches, .memory_bytes = 64UL << 20},
       "Reading the PDF needs more than 64 MiB of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_peak_memory();
    const long peak_before = peak_memory_kib();
    try {
      (void)pdf_to_markdown(c.pdf, c.limits);
      ADD_FAILURE() << "no error";
    } catch (const DocumentError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_LT(peak_memory_kib() - peak_before, 64 * 1024) << "KiB more at the peak";
    EXPECT_EQ(conversion_permits().in_use(), 0u);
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
      (void)to_markdown(c.pptx, {.time_limit = kTimeNoMachineReaches});
      ADD_FAILURE() << "no error";
    } catch (const DocumentError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    const long grown = peak_memory_kib() - peak_before;
    std::printf("hostile PPTX, %s (%zu bytes): peak +%ld MiB, %.2f of the %ld MiB bound\n", c.name, c.pptx.size(),
                grown / 1024, static_cast<double>(grown) / kPptxMemoryBoundKib, kPptxMemoryBoundKib / 1024);
    EXPECT_LT(grown, kPptxMemoryBoundKib) << "KiB more at the peak";
    EXPECT_EQ(conversion_permits().in_use(), 0u);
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

TEST(ConversionPermits, TheBoundComesFromTheSettings) {
  const ConversionCapacity restore(conversion_permits().capacity());
  configure_conversion_permits(host::ConfigService({{"VESK_DOCUMENT_MAX_CONVERSIONS", "3"}}, false));
  EXPECT_EQ(conversion_permits().capacity(), 3u);
  // None set: what half of the machine's memory holds at the default limit.
  configure_conversion_permits(host::ConfigService({}, false));
  EXPECT_EQ(conversion_permits().capacity(), default_conversion_capacity(MarkdownLimits{}.memory_bytes));
  EXPECT_GE(conversion_permits().capacity(), 1u);
  EXPECT_EQ(default_conversion_capacity(~0UL), 1u);
  EXPECT_THROW(configure_conversion_permits(host::ConfigService({{"VESK_DOCUMENT_MAX_CONVERSIONS", "-1"}}, false)),
               std::invalid_argument);
}

TEST(ConversionPermits, ConversionsBeyondTheBoundWaitTheirTurnAndAreRefusedWith503PastTheirTime) {
  const ConversionCapacity bound(1);
  const std::string pdf = testing::pdf_of({{"Report"}});
  const std::string docx = testing::docx_of("# Minutes\n");
  const std::string pptx = testing::pptx_of({{.title = "Agenda"}});
  // A hostile PDF holds the one permit until its reader is stopped, here by
  // its requester leaving. The reader's run looks at the requester only once
  // it holds the permit, so the first look says the permit is taken. The
  // time limit only keeps a broken build from hanging the suite.
  std::atomic<bool> leave{false};
  std::promise<void> looked;
  std::once_flag first_look;
  const auto requester = std::make_shared<host::runtime::Requester>([&] {
    std::call_once(first_look, [&] { looked.set_value(); });
    return leave.load();
  });
  std::atomic<bool> done{false};
  std::thread slow([&] {
    const host::runtime::ContextScope scope(host::runtime::WorkContext{requester});
    try {
      (void)pdf_to_markdown(testing::pdf_of_nested_forms(6, 10), {.time_limit = kTimeNoMachineReaches});
    } catch (const DocumentError&) {
    } catch (const host::runtime::WorkStopped&) {
    }
    done = true;
  });
  if (looked.get_future().wait_for(vesk::testing::kHangGuard) != std::future_status::ready) {
    leave = true;
    slow.join();
    FAIL() << "the reader never ran";
  }
  EXPECT_EQ(conversion_permits().in_use(), 1u);
  // Each waits its turn within its request's time, then is refused as busy.
  for (const std::string* content : {&pdf, &docx, &pptx}) {
    const auto in_time = std::make_shared<host::runtime::Requester>(
        std::function<bool()>{}, host::runtime::Deadline::after(std::chrono::milliseconds(300)));
    const host::runtime::ContextScope scope(host::runtime::WorkContext{in_time});
    try {
      (void)to_markdown(*content);
      ADD_FAILURE() << "no refusal";
    } catch (const host::runtime::WorkRefused& error) {
      EXPECT_EQ(error.reason(), host::runtime::StopReason::permits_taken);
      EXPECT_NE(std::string(error.what()).find("document conversions (VESK_DOCUMENT_MAX_CONVERSIONS)"),
                std::string::npos)
          << error.what();
    }
  }
  leave = true;
  slow.join();
  EXPECT_TRUE(done);
  // The permit is free again once the reader was stopped.
  EXPECT_EQ(conversion_permits().in_use(), 0u);
  EXPECT_EQ(to_markdown(pdf), "Report\n");
}

}  // namespace
}  // namespace vesk::document

namespace vesk::document {
namespace {

// A document of ordinary size converts within the default budget of a
// 512 MiB container (128 MiB: a key's share 64, a user's part 32), even while
// other keys and the key's other users wait so that part binds: what a
// conversion holds is counted by what it reads back, not by its caps.
TEST(ConversionBudget, OrdinaryDocumentsConvertWithinTheDefaultBudgetOfASmallContainer) {
  using host::runtime::MemoryBudget;
  auto& budget = host::runtime::memory_budget();
  const std::size_t total = budget.total_bytes();
  const std::size_t per_key = budget.per_key_bytes();
  const std::size_t per_user = budget.per_user_bytes();
  host::runtime::MemoryBudgetSettings container;
  container.total_bytes = host::runtime::MemoryBudgetSettings::default_bytes(std::size_t{512} << 20U, 0);
  ASSERT_EQ(container.total_bytes, std::size_t{128} << 20U);
  budget.set_limits(container.total_bytes, container.per_key_bytes(), container.per_user_bytes(),
                    container.unverified_bytes());
  const auto user = MemoryBudget::owner_of("platform key", "a user");
  const auto other_user = MemoryBudget::owner_of("platform key", "another user");
  const MemoryBudget::Waiting waiting[] = {budget.wait_for_room(MemoryBudget::owner_of("another key", "")),
                                           budget.wait_for_room(other_user)};
  struct Case {
    const char* what;
    std::string content;
    const char* markdown;
  };
  const Case cases[] = {
      {"PDF", testing::pdf_of({{"Quarterly report"}}), "Quarterly report\n"},
      {"DOCX", testing::docx_of("# Minutes\n\nAgreed.\n"), "# Minutes"},
      {"PPTX", testing::pptx_of({{.title = "Agenda"}}), "Agenda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const host::runtime::ContextScope scope(host::runtime::WorkContext{nullptr, user});
    try {
      EXPECT_NE(to_markdown(c.content).find(c.markdown), std::string::npos);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  budget.set_limits(total, per_key, per_user);
  EXPECT_EQ(budget.used(), 0u);
}

// Permits are shared like memory: a key, or a user of a key, alone may take
// every free permit, and once another caller is refused one, it takes no more
// past its share (a user: its part of the key's share) until it is back
// within it, so the other converts as soon as a permit is free.
// One key, or one user of a key, alone takes every permit; once they are all
// taken, the one that frees goes to the other key (the other user) waiting,
// not to the first's own ask that waits beside it.
TEST(ConversionPermits, AKeyOrUserAloneTakesEveryPermitAndAFreedOneGoesToTheOtherWaiting) {
  using host::runtime::MemoryBudget;
  using host::runtime::MemoryOwner;
  const MemoryOwner first = MemoryBudget::owner_of("platform key", "first user");
  const MemoryOwner second = MemoryBudget::owner_of("platform key", "second user");
  const MemoryOwner other_key = MemoryBudget::owner_of("other key", "first user");
  ASSERT_NE(first.user, second.user);
  ASSERT_NE(first.key, other_key.key);
  struct Case {
    const char* what;
    MemoryOwner other;
  };
  for (const Case& c : {Case{"keys", other_key}, Case{"users of one key", second}}) {
    SCOPED_TRACE(c.what);
    host::runtime::CountedPermits permits(host::runtime::ShedAt::document_conversions, "document conversions", 4);
    const auto acquire_as = [&permits](MemoryOwner owner) {
      const host::runtime::ContextScope scope(host::runtime::WorkContext{nullptr, owner});
      return permits.acquire();
    };
    std::list<host::runtime::FairQueue::Unit> held;
    for (int i = 0; i < 4; ++i) held.push_back(acquire_as(first));
    auto other = std::async(std::launch::async, [&] { return acquire_as(c.other); });
    ASSERT_TRUE(vesk::testing::comes_true([&] { return permits.waiting() == 1; }));
    auto first_again = std::async(std::launch::async, [&] { return acquire_as(first); });
    ASSERT_TRUE(vesk::testing::comes_true([&] { return permits.waiting() == 2; }));
    held.pop_back();
    ASSERT_EQ(other.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(other.get().owner(), c.other);
    EXPECT_EQ(first_again.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "no permit was free for the first's second ask";
    held.pop_back();
    ASSERT_EQ(first_again.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(first_again.get().owner(), first);
    held.clear();
    EXPECT_EQ(permits.in_use(), 0u);
  }
}

}  // namespace
}  // namespace vesk::document
