// pandoc runs: both directions through real pandoc, and the limits through
// stand-in programs that misbehave on purpose. Each run must leave its working
// directory behind it removed, failure or not.

#include "document/errors.hpp"
#include "document/pandoc.hpp"
#include "document/temporary_directory.hpp"
#include "document_fixtures.hpp"
#include "fakes/hang_guard.hpp"
#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vesk::document {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Points the temporary location at a directory of the test's own, so that
// anything a run leaves behind is seen.
class PandocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    char pattern[] = "/tmp/vesk-pandoc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Conversion children run as a user of their own, who must reach their
    // working directory and the stand-in programs below this one.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(root_ / "tmp");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  [[nodiscard]] bool temporary_location_empty() const { return fs::is_empty(root_ / "tmp"); }

  // A stand-in for pandoc: a shell script of the test's (the runner itself
  // never involves a shell).
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = root_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Runnable by the conversion children's own user.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }

  fs::path root_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(PandocTest, MarkdownToDocxAndBackKeepsTheContent) {
  const std::string docx = testing::docx_of("# Plan\n\nShip the *first* part.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  ASSERT_TRUE(docx.starts_with("PK"));
  EXPECT_TRUE(ZipArchive(docx).contains("word/document.xml"));
  const std::string markdown = run_pandoc(docx, {.from = "docx", .to = "gfm"});
  EXPECT_NE(markdown.find("# Plan"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("Ship the *first* part."), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("| 1   | 2   |"), std::string::npos) << markdown;
  EXPECT_TRUE(temporary_location_empty());
}

TEST_F(PandocTest, FailuresAreClearErrorsAndLeaveNothingBehind) {
  const auto slow = script("slow", "sleep 600");
  const auto flood = script("flood", "while [ \"$1\" != --output ]; do shift; done\nhead -c 100000 /dev/zero > \"$2\"");
  const auto crash = script("crash", "echo 'first line' >&2\necho 'the real reason' >&2\nexit 3");
  struct Case {
    const char* name;
    std::string input;
    PandocRun run;
    PandocPrograms programs;
    const char* message;
  };
  const Case cases[]{
      {"damaged input", "not a zip", {.from = "docx", .to = "gfm"}, {}, "pandoc failed: "},
      {"time limit", "x", {.from = "markdown", .to = "gfm", .limits = {.time_limit = 300ms}}, {.pandoc = slow},
       "pandoc did not finish within 300 ms"},
      {"output cap", "x", {.from = "markdown", .to = "gfm", .limits = {.max_output_bytes = 1000}}, {.pandoc = flood},
       "pandoc's output exceeds 1000 bytes"},
      {"last message line", "x", {.from = "markdown", .to = "gfm"}, {.pandoc = crash},
       "pandoc failed: the real reason"},
      {"missing program", "x", {.from = "markdown", .to = "gfm"}, {.pandoc = root_ / "none"},
       "pandoc is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    try {
      (void)run_pandoc(c.input, c.run, c.programs);
      ADD_FAILURE() << "no error";
    } catch (const DocumentError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
    }
    // The slow one sleeps twice the hang guard: a run that waited for it (or
    // for its sleep, which holds the output pipe) would show past the guard.
    EXPECT_LT(std::chrono::steady_clock::now() - started, vesk::testing::kHangGuard);
    EXPECT_TRUE(temporary_location_empty());
  }
}

TEST_F(PandocTest, ArgumentsArriveAsGivenAndTheServersEnvironmentDoesNot) {
  // Writes what it was given into its output file: the options in order, then
  // its environment.
  const auto echo = script("echo", "out=\nfor a; do [ \"$prev\" = --output ] && out=$a; prev=$a; done\n"
                                   "printf '%s\\n' \"$@\" > \"$out\"\nenv >> \"$out\"");
  ::setenv("VESK_PANDOC_TEST_SECRET", "s3cret", 1);
  const std::string seen =
      run_pandoc("x", {.from = "docx", .to = "gfm", .extra_args = {"--wrap=none", "$(id)"}}, {.pandoc = echo});
  ::unsetenv("VESK_PANDOC_TEST_SECRET");
  EXPECT_TRUE(seen.starts_with("--sandbox\n--from\ndocx\n--to\ngfm\n--wrap=none\n$(id)\n--output\n")) << seen;
  EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
  EXPECT_NE(seen.find("LANG=C.UTF-8"), std::string::npos) << seen;
}

// A conversion runs on its lane in its caller's context: its output counts
// against the caller's key share and its user's part of it, so while the
// key's other users wait one user cannot fill the budget with it; alone, it
// may use what nobody else asks for.
TEST_F(PandocTest, OutputCountsAgainstTheCallersKeyAndUserOnTheConversionLane) {
  const std::string docx = testing::docx_of("# Plan\n\nShip the *first* part.\n");
  auto& budget = host::runtime::memory_budget();
  const std::size_t total = budget.total_bytes();
  const std::size_t per_key = budget.per_key_bytes();
  const std::size_t per_user = budget.per_user_bytes();
  // Room for the output in the budget and in a key's share, none in any one user's part.
  budget.set_limits(std::size_t{1} << 30U, std::size_t{1} << 29U, 1);
  host::runtime::Executor executor(2);
  const auto convert = [&](host::runtime::MemoryOwner owner) {
    return executor
        .submit([&docx, owner]() -> std::string {
          const host::runtime::ContextScope scope(host::runtime::WorkContext{nullptr, owner});
          try {
            return host::runtime::run_blocking(host::runtime::Lane::conversion,
                                               [&] { return run_pandoc(docx, {.from = "docx", .to = "gfm"}); });
          } catch (const host::runtime::WorkRefused& refused) {
            return std::string("refused: ") + refused.what();
          }
        })
        .get();
  };
  const auto user = host::runtime::MemoryBudget::owner_of("a key", "a user");
  const auto other_user = host::runtime::MemoryBudget::owner_of("a key", "another user");
  const std::string alone = convert(user);
  auto another_waits = budget.wait_for_room(other_user);
  const std::string keyed = convert(user);
  const std::string keyless = convert({});
  another_waits.leave();
  budget.set_limits(total, per_key, per_user);
  EXPECT_NE(alone.find("# Plan"), std::string::npos) << alone;
  EXPECT_TRUE(keyed.starts_with("refused: ")) << keyed;
  EXPECT_NE(keyed.find("This user of the client key"), std::string::npos) << keyed;
  EXPECT_NE(keyed.find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos) << keyed;
  EXPECT_NE(keyless.find("# Plan"), std::string::npos) << keyless;
}

TEST_F(PandocTest, CallerMarkdownEmbedsNoLocalFile) {
  const PandocRun to_docx{.from = "markdown",
                          .to = "docx",
                          .extra_args = {"--standalone"},
                          .isolation = PandocIsolation::bubblewrap,
                          .refuse_local_images = true};
  struct Case {
    const char* markdown;
    const char* source;  // the refused image as the message names it
  };
  const Case refused[]{
      {"![x](/proc/1/cmdline)", "/proc/1/cmdline"},
      {"![x](/usr/share/common-licenses/GPL-3)", "/usr/share/common-licenses/GPL-3"},
      {"![x](file:///usr/share/common-licenses/GPL-3)", "file:///usr/share/common-licenses/GPL-3"},
      {"![x](FILE:/etc/hostname)", "FILE:/etc/hostname"},
      {"![x](input)", "input"},
      {"Text\n\n![chart][c]\n\n[c]: /proc/self/environ", "/proc/self/environ"},
      {"| a |\n|---|\n| ![x](../../etc/hostname) |", "../../etc/hostname"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.markdown);
    try {
      (void)run_pandoc(c.markdown, to_docx);
      ADD_FAILURE() << "no refusal";
    } catch (const DocumentError& error) {
      EXPECT_EQ(error.what(), "Images must be http(s) or data URLs; the local image \"" + std::string(c.source) +
                                  "\" is refused");
    }
    EXPECT_TRUE(temporary_location_empty());
  }
  // Web and inline images pass (a web one becomes its description: no network).
  const std::string docx = run_pandoc(
      "# Chart\n\n![web](https://charts.example/a.png) ![inline](data:image/png;base64,iVBORw0KGgo=)\n", to_docx);
  const std::string back = run_pandoc(docx, {.from = "docx", .to = "gfm"});
  EXPECT_NE(back.find("# Chart"), std::string::npos) << back;
  EXPECT_NE(back.find("web"), std::string::npos) << back;
  // Even unchecked, the jail holds none of the host's files but pandoc's own.
  PandocRun unchecked = to_docx;
  unchecked.refuse_local_images = false;
  try {
    (void)run_pandoc("![x](/usr/share/common-licenses/GPL-3)", unchecked);
    ADD_FAILURE() << "a host file was embedded";
  } catch (const DocumentError& error) {
    EXPECT_NE(std::string(error.what()).find("does not exist"), std::string::npos) << error.what();
  }
}

TEST(TemporaryDirectory, IsPrivateAndGoesWithItsContent) {
  fs::path kept;
  {
    const TemporaryDirectory directory;
    kept = directory.path();
    std::ofstream(kept / "file") << "x";
    fs::create_directory(kept / "nested");
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace vesk::document
