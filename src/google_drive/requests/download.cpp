#include "google_drive/requests/download.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_drive::requests {
namespace {

const std::string kRun13(13, ' ');

}  // namespace

const record::RecordType& DownloadFileRequest::record_type() {
  using R = DownloadFileRequest;
  static const auto type =
      record::Record<R>("DownloadFileRequest")
          .description("Download file request model.")
          .field(&R::id, "id", {.description = "ID of the file to download."})
          .field(&R::export_format, "export_format",
                 {.default_value = nullptr,
                  .description = "File export format as a filename extension (without dot `.`)." + kRun13 +
                                 "e.g., `pdf`, `md`, `rdt`, etc."})
          .field(&R::revision_id, "revision_id",
                 {.default_value = nullptr,
                  .description = "The revision ID of the file to download." + kRun13 +
                                 "This field can only be set when downloading blob files, Google Docs, and Google "
                                 "Sheets." +
                                 kRun13 +
                                 "Returns `INVALID_ARGUMENT` if downloading a specific revision on the file is "
                                 "unsupported."})
          .field(&R::acknowledge_abuse, "acknowledge_abuse",
                 {.default_value = nullptr,
                  .description = "Whether the user is acknowledging the risk of downloading known malware or other "
                                 "abusive files." +
                                 kRun13 + "This is only applicable when the `alt` parameter is set to `media`" +
                                 kRun13 +
                                 "and the user is the owner of the file or an organizer of the shared drive in which "
                                 "the file resides."})
          .field(&R::supports_all_drives, "supports_all_drives",
                 {.default_value = nullptr,
                  .description = "Indicates whether the requesting application supports both My Drives and shared "
                                 "drives."})
          .build();
  return *type;
}

const record::RecordType& ConvertMarkdownRequest::record_type() {
  using R = ConvertMarkdownRequest;
  static const auto type = record::Record<R>("ConvertMarkdownRequest")
                               .description("Convert file to markdown request model.")
                               .field(&R::id, "id", {.description = "ID of the file to convert to markdown."})
                               .build();
  return *type;
}

}  // namespace vesk::google_drive::requests
