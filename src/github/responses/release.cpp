#include "github/responses/release.hpp"

#include "record/typed_record.hpp"

namespace vesk::github {

using record::Record;

const record::RecordType& ReleaseReaction::record_type() {
  static const auto type = Record<ReleaseReaction>("ReleaseReaction")
                               .description("Release reaction.")
                               .field(&ReleaseReaction::url, "url")
                               .field(&ReleaseReaction::total_count, "total_count")
                               .field(&ReleaseReaction::plus_one, "+1")
                               .field(&ReleaseReaction::minus_one, "-1")
                               .field(&ReleaseReaction::laugh, "laugh")
                               .field(&ReleaseReaction::confused, "confused")
                               .field(&ReleaseReaction::heart, "heart")
                               .field(&ReleaseReaction::hooray, "hooray")
                               .field(&ReleaseReaction::eyes, "eyes")
                               .field(&ReleaseReaction::rocket, "rocket")
                               .build();
  return *type;
}

ReleaseReaction ReleaseReaction::from_dict(const json::Value& data) { return record::from_json<ReleaseReaction>(data); }

const record::RecordType& ReleaseAssetUploader::record_type() {
  static const auto type = Record<ReleaseAssetUploader>("ReleaseAssetUploader")
                               .description("Release asset uploader.")
                               .field(&ReleaseAssetUploader::login, "login")
                               .field(&ReleaseAssetUploader::id, "id")
                               .field(&ReleaseAssetUploader::node_id, "node_id")
                               .field(&ReleaseAssetUploader::avatar_url, "avatar_url")
                               .field(&ReleaseAssetUploader::gravatar_id, "gravatar_id")
                               .field(&ReleaseAssetUploader::url, "url")
                               .field(&ReleaseAssetUploader::html_url, "html_url")
                               .field(&ReleaseAssetUploader::followers_url, "followers_url")
                               .field(&ReleaseAssetUploader::following_url, "following_url")
                               .field(&ReleaseAssetUploader::gists_url, "gists_url")
                               .field(&ReleaseAssetUploader::starred_url, "starred_url")
                               .field(&ReleaseAssetUploader::subscriptions_url, "subscriptions_url")
                               .field(&ReleaseAssetUploader::organizations_url, "organizations_url")
                               .field(&ReleaseAssetUploader::repos_url, "repos_url")
                               .field(&ReleaseAssetUploader::events_url, "events_url")
                               .field(&ReleaseAssetUploader::received_events_url, "received_events_url")
                               .field(&ReleaseAssetUploader::type, "type")
                               .field(&ReleaseAssetUploader::site_admin, "site_admin")
                               .build();
  return *type;
}

ReleaseAssetUploader ReleaseAssetUploader::from_dict(const json::Value& data) {
  return record::from_json<ReleaseAssetUploader>(data);
}

const record::RecordType& ReleaseAsset::record_type() {
  static const auto type = Record<ReleaseAsset>("ReleaseAsset")
                               .description("Release asset.")
                               .field(&ReleaseAsset::url, "url")
                               .field(&ReleaseAsset::browser_download_url, "browser_download_url")
                               .field(&ReleaseAsset::id, "id")
                               .field(&ReleaseAsset::node_id, "node_id")
                               .field(&ReleaseAsset::name, "name")
                               .field(&ReleaseAsset::label, "label")
                               .field(&ReleaseAsset::state, "state")
                               .field(&ReleaseAsset::content_type, "content_type")
                               .field(&ReleaseAsset::size, "size")
                               .field(&ReleaseAsset::download_count, "download_count")
                               .field(&ReleaseAsset::created_at, "created_at", timestamp_field())
                               .field(&ReleaseAsset::updated_at, "updated_at", timestamp_field())
                               .field(&ReleaseAsset::uploader, "uploader")
                               .build();
  return *type;
}

ReleaseAsset ReleaseAsset::from_dict(const json::Value& data) { return record::from_json<ReleaseAsset>(data); }

const record::RecordType& Release::record_type() {
  static const auto type = Record<Release>("Release")
                               .description("Release Model.")
                               .field(&Release::url, "url")
                               .field(&Release::html_url, "html_url")
                               .field(&Release::assets_url, "assets_url")
                               .field(&Release::upload_url, "upload_url")
                               .field(&Release::tarball_url, "tarball_url")
                               .field(&Release::zipball_url, "zipball_url")
                               .field(&Release::id, "id")
                               .field(&Release::node_id, "node_id")
                               .field(&Release::tag_name, "tag_name")
                               .field(&Release::target_commitish, "target_commitish")
                               .field(&Release::name, "name")
                               .field(&Release::body, "body")
                               .field(&Release::draft, "draft")
                               .field(&Release::prerelease, "prerelease")
                               .field(&Release::created_at, "created_at", timestamp_field())
                               .field(&Release::published_at, "published_at", timestamp_field())
                               .field(&Release::author, "author")
                               .field(&Release::assets, "assets")
                               .field(&Release::body_html, "body_html", {.default_value = nullptr})
                               .field(&Release::body_text, "body_text", {.default_value = nullptr})
                               .field(&Release::mentions_count, "mentions_count", {.default_value = nullptr})
                               .field(&Release::discussion_url, "discussion_url", {.default_value = nullptr})
                               .field(&Release::reactions, "reactions", {.default_value = nullptr})
                               .build();
  return *type;
}

Release Release::from_dict(const json::Value& data) { return record::from_json<Release>(data); }

}  // namespace vesk::github
