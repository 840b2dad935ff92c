#include "twitter/helpers/tweets.hpp"

#include "twitter/errors.hpp"
#include "twitter/helpers/connect.hpp"
#include "json/members.hpp"

#include <algorithm>

namespace vesk::twitter::helpers {
namespace {

std::vector<std::string> thread_fields() {
  return {"conversation_id", "created_at", "text", "author_id", "referenced_tweets"};
}

// The first post of an answer's "data", or null when it holds none.
const json::Object* first_post(const json::Object& answer) {
  const auto* data = answer.if_contains("data");
  if (data == nullptr || !data->is_array() || data->as_array().empty()) return nullptr;
  return data->as_array()[0].if_object();
}

json::Object lookup(const credentials::TwitterClient& client, const std::string& id) {
  routes::GetTweetsRequest request;
  request.ids = {id};
  request.tweet_fields = thread_fields();
  return get_multiple_tweet(client, request);
}

// Whether `post` answers the post `cursor` names.
bool replies_to(const json::Object& post, const std::string& cursor) {
  const auto* references = post.if_contains("referenced_tweets");
  if (references == nullptr || !references->is_array()) return false;
  for (const auto& reference : references->as_array()) {
    const auto* object = reference.if_object();
    if (object != nullptr && json::text_member(*object, "type") == "replied_to" &&
        json::text_member(*object, "id") == cursor) {
      return true;
    }
  }
  return false;
}

}  // namespace

json::Object build_tweet_thread(const credentials::TwitterClient& twitter_client,
                                const routes::GetThreadRequest& request) {
  json::Object post_answer = lookup(twitter_client, request.id);
  const json::Object* post = first_post(post_answer);
  if (post == nullptr) return post_answer;
  const std::string conversation_id = json::text_member(*post, "conversation_id");
  if (conversation_id.empty()) return post_answer;

  json::Object root_answer;
  const json::Object* root = post;
  if (json::text_member(*post, "id") != conversation_id) {
    root_answer = lookup(twitter_client, conversation_id);
    root = first_post(root_answer);
    if (root == nullptr) return root_answer;
  }

  routes::GetUsersRequest author_request;
  author_request.ids = std::vector<std::string>{json::text_member(*root, "author_id")};
  const json::Object author_answer = get_users(twitter_client, author_request);
  const json::Object* author = first_post(author_answer);
  if (author == nullptr || json::text_member(*author, "username").empty()) {
    throw TwitterException("the author of post " + conversation_id + " was not found");
  }
  const std::string username = json::text_member(*author, "username");

  routes::TweetsRequest search;
  search.query = "from:" + username + " to:" + username + " conversation_id:" + conversation_id;
  search.tweet_fields = thread_fields();
  search.max_results = 100;
  json::Object search_answer = search_recent_tweets(twitter_client, search);
  if (first_post(search_answer) == nullptr) return search_answer;

  std::vector<const json::Object*> posts;
  for (const auto& item : search_answer.at("data").as_array()) {
    if (const auto* object = item.if_object()) posts.push_back(object);
  }
  std::stable_sort(posts.begin(), posts.end(), [](const json::Object* a, const json::Object* b) {
    return std::pair(json::text_member(*a, "created_at"), json::text_member(*a, "id")) <
           std::pair(json::text_member(*b, "created_at"), json::text_member(*b, "id"));
  });
  json::Array thread{*root};
  std::string cursor = conversation_id;
  for (const json::Object* candidate : posts) {
    if (replies_to(*candidate, cursor)) {
      cursor = json::text_member(*candidate, "id");
      thread.push_back(*candidate);
    }
  }
  return json::Object{{"data", std::move(thread)}};
}

}  // namespace vesk::twitter::helpers
