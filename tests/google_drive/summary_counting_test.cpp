// The counting behind the Drive type summaries, against the fake Drive: the
// category table and keys, the folder-tree walk (visited set, depth bound,
// bounded concurrency), the folder and whole-Drive counts and their cache
// entries, and failures that must never look like a smaller count.
#include "common/cache.hpp"
#include "drive_fixture.hpp"
#include "google/client/errors.hpp"
#include "google_drive/tasks/constants.hpp"
#include "google_drive/tasks/drive_summaries.hpp"
#include "google_drive/tasks/file_types.hpp"
#include "google_drive/tasks/folder_walk.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/page_walk.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vesk::google_drive {
namespace {

using tasks::get_summarize_files_cache_key;

constexpr std::string_view kGoogleDoc = "application/vnd.google-apps.document";
constexpr std::string_view kSheet = "application/vnd.google-apps.spreadsheet";
constexpr std::string_view kSlides = "application/vnd.google-apps.presentation";
constexpr std::string_view kPdf = "application/pdf";
constexpr std::string_view kFolder = "application/vnd.google-apps.folder";

TEST(FileTypes, CategoriesAndCacheKeys) {
  struct Case {
    std::string_view mime_type;
    std::string_view category;
  };
  constexpr Case kCases[]{
      {"application/pdf", "documents"},
      {"text/markdown", "documents"},
      {"application/vnd.google-apps.document", "documents"},
      {"text/csv", "spreadsheets"},
      {"application/vnd.google-apps.presentation", "presentations"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.template", "forms_and_templates"},
      {"application/vnd.google-apps.form", "forms_and_templates"},
      // No row for a PowerPoint template.
      {"application/vnd.openxmlformats-officedocument.presentationml.template", "others"},
      {"application/vnd.google-apps.folder", "others"},
      {"image/png", "others"},
      {"text/html", "others"},
      {"APPLICATION/PDF", "others"},
      {"text/plain; charset=utf-8", "others"},
      {"", "others"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mime_type);
    EXPECT_EQ(tasks::get_file_type_category(c.mime_type), c.category);
  }
  EXPECT_EQ(tasks::mimetype_to_file_type().size(), 20u);

  EXPECT_EQ(tasks::get_summarize_all_files_cache_key("Ada@Example.com"),
            "google_drive_summarize_all_files_Ada@Example.com");
  EXPECT_NE(tasks::get_summarize_all_files_cache_key("Ada@Example.com"),
            tasks::get_summarize_all_files_cache_key("ada@example.com"));
  EXPECT_EQ(get_summarize_files_cache_key("a_b@example.com", "f_1"),
            "google_drive_summarize_folder_total_files_a_b@example.com_f_1");
}

// --- the walk, on made-up trees -------------------------------------------

using Tree = std::map<std::string, std::vector<std::string>>;

struct WalkRecord {
  std::mutex mutex;
  std::multiset<std::string> visits;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
};

tasks::VisitFolder visiting(const Tree& tree, WalkRecord& record, std::chrono::milliseconds pause = {}) {
  return [&tree, &record, pause](const std::string& id) {
    const int now = ++record.inside;
    int seen = record.most_inside.load();
    while (now > seen && !record.most_inside.compare_exchange_weak(seen, now)) {
    }
    if (pause.count() > 0) host::runtime::sleep_for(pause);
    {
      std::lock_guard lock(record.mutex);
      record.visits.insert(id);
    }
    --record.inside;
    if (id == "boom") throw std::runtime_error("listing failed");
    const auto found = tree.find(id);
    return found == tree.end() ? std::vector<std::string>{} : found->second;
  };
}

// The context a task run gives its work (the task runner opens it): the
// tests below call the task's steps directly, so they open it themselves.
host::runtime::WorkContext a_task_run() { return {std::make_shared<host::runtime::Requester>()}; }

// The fan-out bound the walks below run under, set for one test.
class FanOutBound {
 public:
  explicit FanOutBound(std::size_t per_request) {
    host::runtime::WorkLimits limits;
    limits.per_request = per_request;
    host::runtime::set_work_limits(limits);
  }
  ~FanOutBound() { host::runtime::set_work_limits(host::runtime::WorkLimits{}); }
  FanOutBound(const FanOutBound&) = delete;
  FanOutBound& operator=(const FanOutBound&) = delete;
};

TEST(FolderWalk, VisitsEachFolderOnceWithinItsBounds) {
  const host::runtime::ContextScope run(a_task_run());
  const FanOutBound bound(3);
  // "shared" has two parents and "loop" contains its own ancestor.
  const Tree tree{{"root", {"a", "b", "c"}}, {"a", {"shared", "a1"}}, {"b", {"shared"}},
                  {"c", {"loop"}},           {"loop", {"c", "root"}}, {"shared", {"s1", "s2"}}};
  host::runtime::Executor executor(4);
  WalkRecord record;
  tasks::walk_folder_tree(executor, "root", 10, visiting(tree, record, std::chrono::milliseconds(5)));
  EXPECT_EQ(record.visits, (std::multiset<std::string>{"root", "a", "b", "c", "shared", "a1", "loop", "s1", "s2"}));
  EXPECT_LE(record.most_inside.load(), 3);

  // Depth: root is level 0, so a chain of four below it needs a bound of 4.
  const Tree chain{{"root", {"1"}}, {"1", {"2"}}, {"2", {"3"}}, {"3", {"4"}}};
  WalkRecord deep;
  EXPECT_NO_THROW(tasks::walk_folder_tree(executor, "root", 4, visiting(chain, deep)));
  WalkRecord too_deep;
  EXPECT_THROW(tasks::walk_folder_tree(executor, "root", 3, visiting(chain, too_deep)), tasks::FolderTreeTooDeep);
  EXPECT_FALSE(too_deep.visits.contains("4"));
}

TEST(FolderWalk, FirstErrorStopsTheWalk) {
  const host::runtime::ContextScope run(a_task_run());
  const Tree tree{{"root", {"boom"}}, {"boom", {"below"}}};
  host::runtime::Executor executor(2);
  WalkRecord record;
  EXPECT_THROW(tasks::walk_folder_tree(executor, "root", 10, visiting(tree, record)), std::runtime_error);
  EXPECT_FALSE(record.visits.contains("below"));
}

TEST(FolderWalk, FinishesWhenEveryWorkerIsBusy) {
  const host::runtime::ContextScope run(a_task_run());
  host::runtime::Executor executor(1);
  std::promise<void> release;
  auto blocked = executor.submit([gate = release.get_future().share()] { gate.wait(); });
  const Tree tree{{"root", {"a", "b"}}, {"a", {"a1"}}};
  WalkRecord record;
  tasks::walk_folder_tree(executor, "root", 10, visiting(tree, record));
  EXPECT_EQ(record.visits.size(), 4u);
  release.set_value();
  blocked.get();
}

// --- counts against the fake Drive ----------------------------------------

// The memory cache, remembering which keys were written in which order.
class RecordingCache final : public host::CacheService {
 public:
  std::optional<std::string> get(const std::string& key) override { return cache_.get(key); }
  void set(const std::string& key, std::string_view value, std::optional<std::chrono::seconds> ttl) override {
    {
      std::lock_guard lock(mutex_);
      written_.push_back(key);
      ttls_.push_back(ttl);
    }
    cache_.set(key, value, ttl);
  }
  bool remove(const std::string& key) override { return cache_.remove(key); }
  std::optional<std::string> get_and_delete(const std::string& key) override { return cache_.get_and_delete(key); }
  bool compare_and_set(const std::string& key, std::optional<std::string_view> expected, std::string_view value,
                       std::optional<std::chrono::seconds> ttl) override {
    return cache_.compare_and_set(key, expected, value, ttl);
  }

  [[nodiscard]] std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  [[nodiscard]] std::vector<std::optional<std::chrono::seconds>> ttls() {
    std::lock_guard lock(mutex_);
    return ttls_;
  }
  [[nodiscard]] std::optional<json::Value> stored(const std::string& key) {
    const auto value = cache_.get(key);
    if (!value) return std::nullopt;
    return common::deserialize_cache_data(*value);
  }

 private:
  host::MemoryCache cache_;
  std::mutex mutex_;
  std::vector<std::string> written_;
  std::vector<std::optional<std::chrono::seconds>> ttls_;
};

class SummaryCountTest : public DriveTest {
 protected:
  static constexpr const char* kEmail = "ada@example.com";

  std::string folder(const std::string& name, std::vector<std::string> parents, const std::string& id = "") {
    return drive.add_file({.id = id, .name = name, .mime_type = std::string(kFolder), .parents = std::move(parents)});
  }
  std::string file(std::string_view type, std::vector<std::string> parents, bool trashed = false) {
    return drive.add_file(
        {.name = "f", .mime_type = std::string(type), .parents = std::move(parents), .trashed = trashed});
  }

  [[nodiscard]] tasks::DriveAccess access() { return {*credentials, http, executor}; }
  json::Object folder_summary(const std::string& id) {
    return tasks::process_folder_summary(kEmail, id, cache, access());
  }
  [[nodiscard]] std::string key(const std::string& id) const { return get_summarize_files_cache_key(kEmail, id); }

  // How often Drive was asked to list `folder_id`'s children.
  [[nodiscard]] int listings_of(const std::string& folder_id) const {
    int count = 0;
    for (const auto& r : requests_to("/drive/v3/files")) {
      const auto q = r.query_param("q");
      if (q && q->find("'" + folder_id + "' in parents") != std::string::npos) ++count;
    }
    return count;
  }

  host::runtime::Executor executor{4};
  RecordingCache cache;
  const host::runtime::ContextScope run_{a_task_run()};
};

TEST_F(SummaryCountTest, FolderTreeCountsAndStoresEachFolderDeepestFirst) {
  const std::string top = folder("top", {});
  file(kGoogleDoc, {top});
  file(kGoogleDoc, {top});
  const std::string sub = folder("sub", {top});
  file(kPdf, {sub});
  file("application/vnd.google-apps.shortcut", {top});
  file("image/png", {top});
  const std::string trashed_folder =
      drive.add_file({.name = "old", .mime_type = std::string(kFolder), .parents = {top}, .trashed = true});
  file(kSheet, {trashed_folder});
  file(kSheet, {top}, /*trashed=*/true);
  // An id holding Drive's quote and escape characters reaches Drive escaped.
  const std::string odd = folder("odd", {top}, "it's\\odd");

  const json::Object summary = folder_summary(top);
  EXPECT_EQ(json::Value(summary), json::parse(R"({"documents": 3, "others": 2})"));
  EXPECT_EQ(json::dump(json::Value(summary)), R"({"documents":3,"others":2})");  // first-counted order
  EXPECT_EQ(cache.written(), (std::vector<std::string>{key(sub), key(odd), key(top)}));
  for (const auto& ttl : cache.ttls()) EXPECT_EQ(ttl, std::chrono::seconds(3600));
  EXPECT_EQ(cache.stored(key(sub)), json::parse(R"({"documents": 1})"));
  EXPECT_EQ(cache.stored(key(odd)), json::parse("{}"));
  EXPECT_EQ(listings_of(trashed_folder), 0);
  bool escaped = false;
  for (const auto& r : requests_to("/drive/v3/files")) {
    escaped = escaped || r.query_param("q") == "trashed = false and 'it\\'s\\\\odd' in parents";
    EXPECT_EQ(r.query_param("fields"), "nextPageToken, kind, incompleteSearch, files(id, mimeType)");
  }
  EXPECT_TRUE(escaped);
}

TEST_F(SummaryCountTest, StoredSubfolderCountsAreUsedUnlessUnreadable) {
  struct Case {
    const char* stored;
    bool listed;
    const char* summary;
  };
  const Case kCases[]{
      {R"({"spreadsheets": 4})", false, R"({"documents": 1, "spreadsheets": 4})"},
      {R"("not counts")", true, R"({"documents": 1, "presentations": 1})"},
      {R"({"spreadsheets": -1})", true, R"({"documents": 1, "presentations": 1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    const std::string top = folder("top", {});
    file(kGoogleDoc, {top});
    const std::string sub = folder("sub", {top});
    file(kSlides, {sub});
    cache.set(key(sub), c.stored, std::chrono::seconds(60));
    EXPECT_EQ(json::Value(folder_summary(top)), json::parse(c.summary));
    EXPECT_EQ(listings_of(sub), c.listed ? 1 : 0);
  }
}

TEST_F(SummaryCountTest, FoldersUnderSeveralParentsAndLoopsAreListedOnce) {
  const std::string top = folder("top", {});
  const std::string a = folder("a", {top});
  const std::string b = folder("b", {top});
  const std::string shared = folder("shared", {a, b});
  file(kPdf, {shared});
  // c holds d, and d holds c again.
  const std::string c = folder("c", {top});
  const std::string d = folder("d", {c});
  file(kSheet, {c});
  file(kSlides, {d});
  // Make c a child of d as well, through an update of its parents.
  ASSERT_EQ(files().update_file({{"fileId", c}, {"addParents", d}}).at("id").as_string(), c);

  const json::Object summary = folder_summary(top);
  // The shared folder counts under both parents; the loop adds nothing twice.
  EXPECT_EQ(json::Value(summary), json::parse(R"({"documents": 2, "spreadsheets": 1, "presentations": 1})"));
  for (const auto& id : {top, a, b, shared, c, d}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(listings_of(id), 1);
  }
}

TEST_F(SummaryCountTest, AFailedFolderIsAnErrorAndNothingIsStored) {
  const std::string top = folder("top", {});
  const std::string good = folder("good", {top});
  file(kGoogleDoc, {good});
  const std::string mid = folder("mid", {top});
  const std::string bad = folder("bad", {mid});
  drive.fail_listing(bad, 500);
  try {
    (void)folder_summary(top);
    ADD_FAILURE() << "an empty or partial summary was answered";
  } catch (const google::client::GoogleApiError& error) {
    EXPECT_EQ(error.status_code(), 500);
  }
  EXPECT_TRUE(cache.written().empty());

  // A folder Drive does not know is Drive's 404, not an empty summary.
  EXPECT_THROW((void)folder_summary("no-such-folder"), google::client::GoogleApiError);
  EXPECT_FALSE(cache.stored(key("no-such-folder")));
}

TEST_F(SummaryCountTest, WholeDriveSplitsMyDriveFromSharedFiles) {
  const std::string root = fakes::FakeGoogleDrive::root_id();
  const std::string outside = folder("someone else's", {});
  file(kGoogleDoc, {root});
  const std::string projects = folder("projects", {root});
  const std::string deep = folder("deep", {projects});
  file(kSheet, {projects});
  file(kPdf, {deep});
  file(kPdf, {outside});
  file("text/plain", {});              // no parents: shared with the user
  file(kGoogleDoc, {outside, projects});  // only the first parent counts
  file("image/png", {root});
  file(kGoogleDoc, {root}, /*trashed=*/true);

  const json::Object summary = tasks::process_all_files_summary(kEmail, cache, access());
  EXPECT_EQ(json::dump(json::Value(summary)),
            R"({"total_all_files":{"documents":5,"spreadsheets":1,"others":1},)"
            R"("total_shared_with_me_files":{"documents":3},)"
            R"("total_my_drive_files":{"documents":2,"spreadsheets":1,"others":1}})");
  EXPECT_EQ(cache.stored(tasks::get_summarize_all_files_cache_key(kEmail)), json::Value(summary));
  EXPECT_EQ(cache.ttls(), (std::vector<std::optional<std::chrono::seconds>>{std::chrono::seconds(3600)}));

  drive.fail_listing(deep, 503);
  RecordingCache fresh;
  EXPECT_THROW((void)tasks::process_all_files_summary(kEmail, fresh, access()), google::client::GoogleApiError);
  EXPECT_TRUE(fresh.written().empty());
}

// A Drive far longer than any walk may keep is still counted whole: the
// count holds categories, never files, so it reads every page (here 500 of
// 100), bounded by its time and its budget of bytes, not by a number of
// pages or items. The cap on kept items is set far below the Drive to show
// no listing of the count keeps them.
TEST_F(SummaryCountTest, AWholeDriveOfFiftyThousandFilesIsCountedWhole) {
  constexpr int kMine = 30'000;
  constexpr int kShared = 20'000;
  const std::string root = fakes::FakeGoogleDrive::root_id();
  for (int i = 0; i < kMine; ++i) file(kGoogleDoc, {root});
  for (int i = 0; i < kShared; ++i) file(kSheet, {});
  const auto listed_pages = [this] {
    int pages = 0;
    for (const auto& r : requests_to("/drive/v3/files")) {
      const auto q = r.query_param("q");
      if (q && q->find("mimeType != ") != std::string::npos) ++pages;
    }
    return pages;
  };

  host::runtime::WorkLimits limits;
  limits.max_items = 1'000;
  host::runtime::set_work_limits(limits);
  const json::Object summary = tasks::process_all_files_summary(kEmail, cache, access());
  EXPECT_EQ(json::Value(summary), json::parse(R"({"total_all_files": {"documents": 30000, "spreadsheets": 20000},
      "total_shared_with_me_files": {"spreadsheets": 20000}, "total_my_drive_files": {"documents": 30000}})"));
  EXPECT_EQ(listed_pages(), (kMine + kShared) / 100);

  // The byte budget ends a count that would read too much, naming it, and
  // nothing is stored.
  limits.max_counted_bytes = 64U << 10U;
  host::runtime::set_work_limits(limits);
  RecordingCache fresh;
  const int before = listed_pages();
  try {
    (void)tasks::process_all_files_summary(kEmail, fresh, access());
    ADD_FAILURE() << "the count read past its budget";
  } catch (const host::runtime::PageCapReached& e) {
    EXPECT_EQ(e.reason(), host::runtime::StopReason::over_cap);
    EXPECT_NE(std::string(e.what()).find("VESK_MAX_BYTES_PER_COUNTING_WALK"), std::string::npos) << e.what();
  }
  EXPECT_LT(listed_pages() - before, 50);
  EXPECT_TRUE(fresh.written().empty());
  host::runtime::set_work_limits(host::runtime::WorkLimits{});
}

TEST_F(SummaryCountTest, WithoutMyDriveItemsEverythingIsShared) {
  const std::string outside = folder("theirs", {});
  file(kPdf, {outside});
  EXPECT_EQ(tasks::get_root_folder_id(files()), std::nullopt);
  const std::size_t before = requests_to("/drive/v3/files").size();
  const json::Object summary = tasks::process_all_files_summary(kEmail, cache, access());
  EXPECT_EQ(json::Value(summary), json::parse(R"({"total_all_files": {"documents": 1},
      "total_shared_with_me_files": {"documents": 1}, "total_my_drive_files": {}})"));
  // Only the root look-up and the file listing: no folder walk.
  EXPECT_EQ(requests_to("/drive/v3/files").size() - before, 2u);
}

}  // namespace
}  // namespace vesk::google_drive
