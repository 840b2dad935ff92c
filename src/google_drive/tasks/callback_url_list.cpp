#include "google_drive/tasks/callback_url_list.hpp"

#include <algorithm>

namespace vesk::google_drive::tasks {

void add_urls(std::vector<std::string>& urls, const std::vector<std::string>& more) {
  for (const auto& url : more) {
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
  }
}

json::Value url_list(const std::vector<std::string>& urls) {
  json::Array out;
  for (const auto& url : urls) out.emplace_back(url);
  return out;
}

}  // namespace vesk::google_drive::tasks
