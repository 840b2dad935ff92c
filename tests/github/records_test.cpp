#include "github/responses/commit.hpp"
#include "github/responses/contributor.hpp"
#include "github/responses/issue.hpp"
#include "github/responses/release.hpp"
#include "github/responses/user.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::github {
namespace {

json::Value with(json::Value base, const char* patch) {
  const json::Value changes = json::parse(patch);
  for (const auto& item : changes.as_object()) base.as_object()[item.key()] = item.value();
  return base;
}

json::Value without(json::Value base, const char* key) {
  base.as_object().erase(key);
  return base;
}

TEST(UserRecords, MissingKeysTakeDefaultsAndUnknownKeysAreDropped) {
  const auto empty = SimpleUser::from_dict(json::Object{});
  EXPECT_EQ(empty.login, "");
  EXPECT_EQ(empty.id, 0);
  EXPECT_FALSE(empty.name);
  const auto collaborator = Collaborator::from_dict(json::parse(
      R"({"login":"ada","id":7,"role_name":"write","permissions":{"pull":true,"push":false,"admin":false,"maintain":true,"x":1},"plan":{}})"));
  EXPECT_EQ(collaborator.login, "ada");
  EXPECT_EQ(collaborator.role_name, "write");
  ASSERT_TRUE(collaborator.permissions);
  EXPECT_TRUE(collaborator.permissions->pull);
  EXPECT_EQ(collaborator.permissions->maintain, true);
  EXPECT_FALSE(collaborator.permissions->triage);
  EXPECT_EQ(record::to_json(collaborator).as_object().size(), 24u);
  EXPECT_THROW((void)Permissions::from_dict(json::parse(R"({"pull":true,"push":true})")), record::ValidationError);
}

const json::Value kCommit = json::parse(R"({
  "url":"https://api.github.com/repos/o/r/commits/abc","sha":"abc","node_id":"C_1","html_url":"h","comments_url":"c",
  "commit":{"url":"u","message":"Fix","comment_count":0,"tree":{"sha":"t","url":"tu"},
            "verification":{"verified":false,"reason":"unsigned","signature":null,"payload":null,"verified_at":null},
            "author":{"name":"Ada","email":"ada@example.com","date":"2024-05-01T08:30:00Z"},"committer":null},
  "parents":[{"sha":"p1","url":"pu"}],"author":null,"committer":{"login":"web-flow","id":1,"extra":true},
  "files":[{"sha":"f","filename":"b.txt","status":"renamed","additions":1,"deletions":0,"changes":1,"blob_url":"x",
            "raw_url":"y","contents_url":"z","previous_filename":"a.txt"}]})");

TEST(CommitRecords, ConvertGithubsCommitObject) {
  const auto commit = Commit::from_dict(kCommit);
  EXPECT_FALSE(commit.author);
  ASSERT_TRUE(commit.committer);
  EXPECT_EQ(commit.committer->login, "web-flow");
  ASSERT_TRUE(commit.commit.author);
  EXPECT_EQ(to_iso(commit.commit.author->date), "2024-05-01T08:30:00+00:00");
  EXPECT_FALSE(commit.commit.committer);
  EXPECT_FALSE(commit.commit.verification.verified_at);
  EXPECT_FALSE(commit.stats);
  ASSERT_TRUE(commit.files);
  EXPECT_EQ((*commit.files)[0].status, FileStatus::RENAMED);
  EXPECT_EQ(record::to_json((*commit.files)[0]).at("status"), "renamed");
  EXPECT_EQ((*commit.files)[0].previous_filename, "a.txt");
  EXPECT_FALSE((*commit.files)[0].patch);
  EXPECT_FALSE(commit.parents[0].html_url);

  const auto empty_author = Commit::from_dict(with(kCommit, R"({"author":{},"files":[],"parents":[]})"));
  ASSERT_TRUE(empty_author.author);
  EXPECT_EQ(empty_author.author->login, "");
  EXPECT_TRUE(empty_author.files->empty());

  struct Bad {
    const char* name;
    json::Value data;
  };
  const Bad kBad[]{
      {"no parents", without(kCommit, "parents")},
      {"unknown file status", with(kCommit, R"({"files":[{"sha":"f","filename":"b","status":"moved","additions":1,
        "deletions":0,"changes":1,"blob_url":"x","raw_url":"y","contents_url":"z"}]})")},
      {"a date that is no date", with(kCommit, R"({"commit":{"url":"u","message":"m","comment_count":0,
        "tree":{"sha":"t","url":"u"},"verification":{"verified":true,"reason":"valid","verified_at":"soon"}}})")},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW((void)Commit::from_dict(c.data), record::ValidationError);
  }
}

TEST(CommitSearchContext, CacheKeyCoversEverythingThatShapesTheAnswer) {
  const auto day = [](const char* text) { return parse_timestamp(text); };
  CommitSearchContext plain{.repository = "org/repo"};
  EXPECT_EQ(plain.cache_key(), "github::pr_commits::org/repo");
  CommitSearchContext full{.repository = "org/repo",
                           .filters = {.author = "user1", .since_date = day("2024-01-01"),
                                       .until_date = day("2024-01-31T23:30:00-05:00"), .fields = std::vector<std::string>{"sha", "message"}}};
  EXPECT_EQ(full.cache_key(),
            "github::pr_commits::org/repo::author:user1::since:2024-01-01T00:00:00"
            "::until:2024-01-31T23:30:00-05:00::fields:[\"sha\",\"message\"]");

  auto other = full;
  other.filters.fields = std::vector<std::string>{"sha"};
  EXPECT_NE(other.cache_key(), full.cache_key()) << "a different field set is a different answer";
  other = full;
  other.filters.until_date = day("2024-01-31T10:00:00-05:00");
  EXPECT_NE(other.cache_key(), full.cache_key()) << "bounds are compared whole, not by date";
  other = full;
  other.filters.author = "";
  EXPECT_EQ(other.cache_key(), "github::pr_commits::org/repo::since:2024-01-01T00:00:00"
                               "::until:2024-01-31T23:30:00-05:00::fields:[\"sha\",\"message\"]");
  other = full;
  other.processed_commits.push_back(json::Object{{"sha", "x"}});
  other.is_processing = true;
  EXPECT_EQ(other.cache_key(), full.cache_key());
  CommitSearchContext upper{.repository = "Org/Repo"};
  EXPECT_NE(upper.cache_key(), plain.cache_key());
}

const json::Value kIssue = json::parse(R"({
  "id":1,"node_id":"I_1","number":42,"state":"open","title":"Crash","locked":false,"comments":3,
  "created_at":"2024-05-01T08:30:00Z","updated_at":"2024-05-02T08:30:00+02:00","author_association":"OWNER",
  "url":"u","repository_url":"ru","labels_url":"lu","comments_url":"cu","events_url":"eu","html_url":"hu",
  "labels":[{"id":9,"node_id":"L","url":"u","name":"bug","color":"f00","default":true,"description":null}],
  "milestone":{"id":3,"node_id":"M","number":1,"state":"open","title":"v1","open_issues":1,"closed_issues":0,
               "created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z","url":"u","html_url":"h",
               "labels_url":"l","description":null,"due_on":"2024-06-01T07:00:00Z","creator":{"login":"ada"}},
  "pull_request":{"url":"a","html_url":"b","diff_url":"c","patch_url":"d","merged_at":null},
  "assignee":null,"assignees":[],"closed_at":null,"reactions":{"+1":1},"due_on":"2024-01-01T00:00:00Z",
  "repository":{"id":5,"anything":["kept"]}})");

TEST(IssueRecords, ConvertGithubsIssueObject) {
  EXPECT_FALSE(Issue::from_dict(nullptr));
  const auto issue = *Issue::from_dict(kIssue);
  EXPECT_EQ(to_iso(issue.updated_at), "2024-05-02T08:30:00+02:00");
  EXPECT_TRUE(issue.labels[0].default_);
  EXPECT_EQ(record::to_json(issue.labels[0]).at("default"), true);
  ASSERT_TRUE(issue.milestone);
  EXPECT_FALSE(issue.milestone->description) << "GitHub documents a milestone description as nullable";
  EXPECT_EQ(to_iso(*issue.milestone->due_on), "2024-06-01T07:00:00+00:00");
  EXPECT_EQ(issue.milestone->creator->login, "ada");
  EXPECT_EQ(issue.pull_request->diff_url, "c");
  EXPECT_FALSE(issue.assignee);
  EXPECT_TRUE(issue.assignees->empty());
  EXPECT_EQ(json::Value(*issue.repository), json::parse(R"({"id":5,"anything":["kept"]})"));
  EXPECT_FALSE(record::to_json(issue).as_object().contains("reactions"));
  EXPECT_THROW((void)Issue::from_dict(without(kIssue, "labels")), record::ValidationError);
}

const json::Value kUploader = json::parse(R"({"login":"ada","id":1,"node_id":"U","avatar_url":"a","gravatar_id":null,
  "url":"u","html_url":"h","followers_url":"f","following_url":"f","gists_url":"g","starred_url":"s",
  "subscriptions_url":"s","organizations_url":"o","repos_url":"r","events_url":"e","received_events_url":"r",
  "type":"User","site_admin":false,"user_view_type":"public"})");

json::Value release_object() {
  json::Object asset{{"url", "u"}, {"browser_download_url", "b"}, {"id", 2}, {"node_id", "A"}, {"name", "x.tgz"},
                     {"label", nullptr}, {"state", "uploaded"}, {"content_type", "application/gzip"}, {"size", 10},
                     {"download_count", 0}, {"created_at", "2024-01-01T00:00:00Z"},
                     {"updated_at", "2024-01-01T00:00:00Z"}, {"uploader", kUploader}};
  return json::Object{{"url", "u"}, {"html_url", "h"}, {"assets_url", "a"}, {"upload_url", "up"},
                      {"tarball_url", nullptr}, {"zipball_url", "z"}, {"id", 1}, {"node_id", "R"},
                      {"tag_name", "v1"}, {"target_commitish", "main"}, {"name", nullptr}, {"body", "notes"},
                      {"draft", false}, {"prerelease", false}, {"created_at", "2024-01-01T00:00:00+01:00"},
                      {"published_at", nullptr}, {"author", kUploader}, {"assets", json::Array{asset}},
                      {"reactions", json::parse(R"({"url":"r","total_count":3,"+1":2,"-1":1,"laugh":0,"confused":0,
                                                    "heart":0,"hooray":0,"eyes":0,"rocket":0})")}};
}

TEST(ReleaseRecords, ValidateTheWholeReleaseAtOnce) {
  const auto release = Release::from_dict(release_object());
  EXPECT_FALSE(release.author.gravatar_id) << "a null gravatar id does not fail a listing";
  EXPECT_EQ(release.reactions->plus_one, 2);
  EXPECT_EQ(release.reactions->minus_one, 1);
  EXPECT_FALSE(release.published_at);
  EXPECT_FALSE(release.body_html);
  EXPECT_EQ(to_iso(release.created_at), "2024-01-01T00:00:00+01:00");

  struct Bad {
    const char* name;
    json::Value data;
    const char* field;
  };
  const Bad kBad[]{
      {"a nullable field must still be sent", without(release_object(), "name"), "name"},
      {"null author", with(release_object(), R"({"author":null})"), "author"},
      {"null assets", with(release_object(), R"({"assets":null})"), "assets"},
      {"reaction counts under our names", with(release_object(), R"({"reactions":{"url":"r","total_count":0,
        "plus_one":0,"minus_one":0,"laugh":0,"confused":0,"heart":0,"hooray":0,"eyes":0,"rocket":0}})"), "reactions"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    try {
      (void)Release::from_dict(c.data);
      FAIL() << "accepted";
    } catch (const record::ValidationError& e) {
      ASSERT_FALSE(e.errors().empty());
      EXPECT_EQ(std::get<std::string>(e.errors()[0].loc[0]), c.field);
    }
  }
}

TEST(ContributorRecords, AnUnknownAuthorIsAbsent) {
  for (const char* author : {R"({"author":null})", R"({"author":{}})", "{}"}) {
    SCOPED_TRACE(author);
    json::Value data = with(json::parse(R"({"total":5,"weeks":[{"w":1700000000,"a":1,"d":2,"c":3}]})"), author);
    const auto contributor = Contributor::from_dict(data);
    EXPECT_FALSE(contributor.author);
    EXPECT_EQ(contributor.weeks.at(0).c, 3);
  }
  EXPECT_EQ(Contributor::from_dict(json::parse(R"({"author":{"login":"ada","x":1},"total":1,"weeks":[]})")).author->login,
            "ada");
  EXPECT_THROW((void)Contributor::from_dict(json::parse(R"({"author":null,"weeks":[]})")), record::ValidationError);
  EXPECT_THROW((void)Contributor::from_dict(json::parse(R"({"total":1,"weeks":[{"w":1,"a":1,"d":1}]})")),
               record::ValidationError);
}

}  // namespace
}  // namespace vesk::github
