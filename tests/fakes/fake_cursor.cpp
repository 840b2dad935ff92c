#include "fakes/fake_cursor.hpp"

#include "host/crypto/base64.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace vesk::fakes {
namespace {

constexpr std::int64_t kCycleStart = 1609459200000;  // 2021-01-01T00:00:00Z

Reply failure(std::string_view error, std::string_view message, int status) {
  return Reply::json(json::Object{{"error", error}, {"message", message}}, status);
}

Reply bad_request(std::string_view message) { return failure("Bad Request", message, 400); }

// An integer member, absent or null as none; false when present with another kind.
bool read_integer(const json::Object& body, std::string_view key, std::optional<std::int64_t>& out) {
  const json::Value* value = body.if_contains(key);
  if (value == nullptr || value->is_null()) return true;
  if (value->is_int64()) {
    out = value->get_int64();
    return true;
  }
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(value->get_uint64());
    return true;
  }
  return false;
}

bool read_text(const json::Object& body, std::string_view key, std::optional<std::string>& out) {
  const json::Value* value = body.if_contains(key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = std::string(value->get_string());
  return true;
}

bool contains_folded(std::string_view haystack, std::string_view needle) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return fold(a) == fold(b); }) != haystack.end();
}

}  // namespace

FakeCursor::FakeCursor(std::string api_key) : api_key_(std::move(api_key)) {
  server_.on("POST", "/teams/daily-usage-data", guarded(&FakeCursor::daily_usage));
  server_.on("POST", "/teams/spend", guarded(&FakeCursor::team_spend));
}

Handler FakeCursor::guarded(Reply (FakeCursor::*member)(const json::Object& body)) {
  return [this, member](const RecordedRequest& request) {
    if (request.header("Authorization") != "Basic " + host::crypto::base64_encode(api_key_ + ":")) {
      return failure("Unauthorized", "Invalid API key", 401);
    }
    if (request.header("Content-Type").rfind("application/json", 0) != 0) {
      return bad_request("Content-Type must be application/json");
    }
    json::Value body;
    try {
      body = request.json();
    } catch (const json::ParseError&) {
      return bad_request("Body is not valid JSON");
    }
    if (!body.is_object()) return bad_request("Body must be a JSON object");
    std::lock_guard lock(mutex_);
    return (this->*member)(body.get_object());
  };
}

void FakeCursor::add_usage_row(json::Object row) {
  std::lock_guard lock(mutex_);
  usage_rows_.push_back(std::move(row));
}

void FakeCursor::add_member_spend(std::string name, std::string email, std::int64_t spend_cents) {
  std::lock_guard lock(mutex_);
  members_.push_back({std::move(name), std::move(email), spend_cents, members_.size()});
}

Reply FakeCursor::daily_usage(const json::Object& body) {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  if (!read_integer(body, "startDate", start) || !read_integer(body, "endDate", end) || !start || !end) {
    return bad_request("startDate and endDate are required epoch milliseconds");
  }
  if (*end < *start) return bad_request("endDate must not be before startDate");
  json::Array rows;
  for (const auto& row : usage_rows_) {
    const json::Value* date = row.if_contains("date");
    if (date != nullptr && date->is_int64() && date->get_int64() >= *start && date->get_int64() <= *end) {
      rows.emplace_back(row);
    }
  }
  return Reply::json(json::Object{{"data", std::move(rows)},
                                  {"period", json::Object{{"startDate", *start}, {"endDate", *end}}}});
}

Reply FakeCursor::team_spend(const json::Object& body) {
  std::optional<std::string> search;
  std::optional<std::string> sort_by;
  std::optional<std::string> direction;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
  if (!read_text(body, "searchTerm", search) || !read_text(body, "sortBy", sort_by) ||
      !read_text(body, "sortDirection", direction) || !read_integer(body, "page", page) ||
      !read_integer(body, "pageSize", page_size)) {
    return bad_request("Invalid parameter type");
  }
  if (sort_by && *sort_by != "amount" && *sort_by != "date" && *sort_by != "user") {
    return bad_request("sortBy must be one of amount, date, user");
  }
  if (direction && *direction != "asc" && *direction != "desc") {
    return bad_request("sortDirection must be asc or desc");
  }
  if ((page && *page < 1) || (page_size && *page_size < 1)) return bad_request("page and pageSize must be at least 1");

  std::vector<Member> chosen;
  for (const auto& m : members_) {
    if (!search || contains_folded(m.name, *search) || contains_folded(m.email, *search)) chosen.push_back(m);
  }
  const std::string key = sort_by.value_or("date");
  const bool descending = direction.value_or("desc") == "desc";
  std::stable_sort(chosen.begin(), chosen.end(), [&](const Member& a, const Member& b) {
    if (key == "amount") return descending ? a.spend_cents > b.spend_cents : a.spend_cents < b.spend_cents;
    if (key == "user") return descending ? a.email > b.email : a.email < b.email;
    return descending ? a.order > b.order : a.order < b.order;
  });
  const std::int64_t size = page_size.value_or(kDefaultPageSize);
  const std::int64_t number = page.value_or(1);
  const auto total = static_cast<std::int64_t>(chosen.size());
  json::Array spend;
  for (std::int64_t i = (number - 1) * size; i < total && i < number * size; ++i) {
    const auto& m = chosen[static_cast<std::size_t>(i)];
    spend.emplace_back(json::Object{{"name", m.name}, {"email", m.email}, {"spendCents", m.spend_cents}});
  }
  return Reply::json(json::Object{{"teamMemberSpend", std::move(spend)},
                                  {"subscriptionCycleStart", kCycleStart},
                                  {"totalMembers", total},
                                  {"totalPages", (total + size - 1) / size}});
}

}  // namespace vesk::fakes
