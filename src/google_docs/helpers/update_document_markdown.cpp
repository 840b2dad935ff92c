#include "google_docs/helpers/update_document_markdown.hpp"

#include "common/mimetypes.hpp"
#include "document/errors.hpp"
#include "document/pandoc.hpp"
#include "document/xml.hpp"
#include "document/zip_archive.hpp"
#include "google_docs/helpers/markdown/docx_cleanup.hpp"
#include "google_docs/helpers/markdown/links.hpp"
#include "google_docs/helpers/markdown/normalize.hpp"
#include "google_docs/requests/documents.hpp"
#include "google/services/drive_files.hpp"
#include "host/errors.hpp"

#include <memory>

namespace vesk::google_docs::helpers {
namespace {

constexpr const char* kDocumentPart = "word/document.xml";
constexpr const char* kDocumentRelationships = "word/_rels/document.xml.rels";
constexpr const char* kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// pandoc writes DOCX only with its data files, which its own sandbox hides:
// it runs under bubblewrap, without network and with nothing of the host's
// files but what it needs to run, and images that are not http(s) or data
// URLs are refused, so caller Markdown can neither embed server files nor
// fetch addresses.
std::string convert_to_docx(const std::string& markdown_content) {
  document::PandocRun run;
  run.from = "markdown";
  run.to = "docx";
  run.extra_args = {"--standalone"};
  run.isolation = document::PandocIsolation::bubblewrap;
  run.refuse_local_images = true;
  return document::run_pandoc(markdown::normalize_whitespace(markdown_content), run);
}

}  // namespace

std::string convert_markdown_to_docx(const std::string& markdown_content) {
  try {
    document::ZipArchive docx(convert_to_docx(markdown_content));
    pugi::xml_document part = document::parse_xml(docx.read(kDocumentPart), kDocumentPart);
    pugi::xml_document relationships = document::parse_xml(docx.read(kDocumentRelationships), kDocumentRelationships);
    pugi::xml_node root = part.document_element();
    if (!root.attribute("xmlns:r")) root.append_attribute("xmlns:r").set_value(kRelationshipsNamespace);
    const pugi::xml_node body = root.child("w:body");

    markdown::adjust_document_margins(body);
    markdown::fix_table_borders(body);
    // The links come from the text as the caller wrote it, not as normalised.
    markdown::HyperlinkRelationships links(relationships.document_element());
    markdown::process_paragraphs(body, markdown::extract_link_patterns(markdown_content), markdown_content,
                                 [&](const std::string& url) { return links.id_for(url); });
    markdown::remove_all_bookmarks(root);

    docx.write(kDocumentPart, document::write_xml(part));
    docx.write(kDocumentRelationships, document::write_xml(relationships));
    return docx.save();
  } catch (const document::DocumentError& error) {
    // The converter's limits and failures: the text could not be made a document.
    throw host::VeskException(std::string("Failed to convert markdown to DOCX: ") + error.what(), 422);
  }
}

json::Value update_document_markdown(const requests::UpdateDocumentMarkdownRequest& request,
                                     const google::services::GoogleDriveFileService& drive_service) {
  // Only the content is replaced: the file keeps its name, place and metadata.
  return drive_service.update_file({{"fileId", request.document_id}, {"fields", "*"}},
                                   google::client::MediaUpload{
                                       .data = google::client::MediaUpload::own(
                                           convert_markdown_to_docx(request.markdown_content)),
                                       .mimetype = std::string(common::MimeTypes::DOCX.str()),
                                       .resumable = false});
}

}  // namespace vesk::google_docs::helpers
