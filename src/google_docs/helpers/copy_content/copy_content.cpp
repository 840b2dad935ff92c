#include "google_docs/helpers/copy_content/copy_content.hpp"

#include "google_docs/utils/google_json.hpp"
#include "google_docs/helpers/copy_content/copy_reader.hpp"
#include "google_docs/helpers/copy_content/paste_writer.hpp"
#include "google_docs/requests/documents.hpp"
#include "google_docs/services/documents.hpp"

namespace vesk::google_docs::helpers::copy_content {
namespace {

using namespace google_docs::copy_content;

// Its own baseline offset, so the break does not take over a superscript or
// subscript at the paste point.
StructuralElementPtr ending_page_break() {
  std::vector<ParagraphElement> elements;
  elements.emplace_back(std::make_shared<InsertPageBreak>(),
                        std::make_shared<UpdateTextStyle>(json::Object{{"baselineOffset", "BASELINE_OFFSET_UNSPECIFIED"}}));
  return std::make_shared<Paragraph>(std::move(elements), json::Object{});
}

const json::Object& body_of(const json::Value& document) {
  static const json::Object kEmpty;
  const auto* object = document.if_object();
  return object != nullptr ? object_or_empty(*object, "body") : kEmpty;
}

}  // namespace

json::Value copy_content(const requests::CopyRequest& request, const services::GoogleDocsDocumentsService& service) {
  const DocumentPasteWriter writer(service);
  const DocumentCopyReader reader;
  // Checked before any call: a backwards range is the caller's mistake.
  const CopyIndex copy_index(request.start_index, request.end_index);
  const json::Value source = service.get_document({{"documentId", request.source_document_id}});
  auto [elements, resources] = reader.read(as_object(source, "document"), copy_index);
  if (request.add_ending_page_break.value_or(false)) elements.push_back(ending_page_break());
  // Pasting into the source reads the body already fetched, without copying a
  // whole document's body.
  const bool same_document = request.destination_document_id == request.source_document_id;
  const json::Value destination =
      same_document ? json::Value() : service.get_document({{"documentId", request.destination_document_id}});
  const json::Object& destination_body = body_of(same_document ? source : destination);
  const auto [start, end] =
      writer.execute(request.destination_document_id, destination_body, request.destination_index, std::move(elements));
  return json::Object{
      {"document_id", request.destination_document_id}, {"paste_start_index", start}, {"paste_end_index", end}};
}

}  // namespace vesk::google_docs::helpers::copy_content
