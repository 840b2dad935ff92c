#pragma once
// A fake Google with Drive, and the Drive services of one linked user on it.

#include "fakes/fake_google.hpp"
#include "fakes/fake_google_drive.hpp"
#include "google/credentials/auth.hpp"
#include "google/services/drive_files.hpp"
#include "google_drive/services/permissions.hpp"
#include "host/config_service.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vesk::google_drive {

class DriveTest : public ::testing::Test {
 protected:
  DriveTest()
      : drive(fake),
        http(std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(fake.remap()))),
        config({{"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
                {"GOOGLE_CLIENT_ID", fake.client_id()},
                {"GOOGLE_CLIENT_SECRET", fake.client_secret()}},
               false) {
    fake.add_account({.email = "ada@example.com", .name = "Ada"});
    token = fake.issue_access_token("ada@example.com");
    refresh = fake.issue_refresh_token("ada@example.com");
    credentials = std::make_shared<google::credentials::GoogleCredentials>(token, refresh, std::nullopt,
                                                                  google::credentials::GoogleClientSettings::from_config(config));
  }

  [[nodiscard]] google::services::GoogleDriveFileService files() const { return {*credentials, http}; }
  [[nodiscard]] google::services::GoogleDriveDownloadService downloads() const { return {*credentials, http}; }
  [[nodiscard]] services::GoogleDrivePermissionsService permissions() const { return {*credentials, http}; }

  // The requests the fake received at `path`.
  [[nodiscard]] std::vector<fakes::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : const_cast<fakes::FakeGoogle&>(fake).server().requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  fakes::FakeGoogle fake;
  fakes::FakeGoogleDrive drive;
  std::shared_ptr<http::CurlClient> http;
  host::ConfigService config;
  std::string token, refresh;
  std::shared_ptr<google::credentials::GoogleCredentials> credentials;
};

}  // namespace vesk::google_drive
