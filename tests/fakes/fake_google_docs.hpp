#pragma once
// Docs API v1 on the loopback fake Google: documents get, create and
// batchUpdate. The fake keeps each segment (the body, every footnote) as its
// UTF-16 text, with one placeholder unit per non-text position, and applies
// batch updates to it as Docs would, all or nothing. It refuses what Docs
// refuses: an empty request list, an index outside its segment, an empty or
// reversed range, an unknown segment, an unknown request kind, an empty
// "fields" mask, an insertText without text, ids it does not know, and query
// parameters and body members (of the batch, each request, its location and
// range) the API does not define, with Google's "Unknown name" 400.
//
// Placeholders read back as "#" from text(): the section break at 0, page
// breaks, images, footnote references and the structure of tables.

#include "fakes/fake_google.hpp"
#include "json/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::fakes {

class FakeGoogleDrive;

class FakeGoogleDocs {
 public:
  // Registers the Docs routes on `google`'s server. With `drive`, created
  // documents are Drive files too (in "root"). Both must outlive this.
  explicit FakeGoogleDocs(FakeGoogle& google, FakeGoogleDrive* drive = nullptr);
  ~FakeGoogleDocs();
  FakeGoogleDocs(const FakeGoogleDocs&) = delete;
  FakeGoogleDocs& operator=(const FakeGoogleDocs&) = delete;

  // Adds a document as documents.get answers it ("documentId" made up when
  // absent); its segments' texts come from its body and footnotes. Answers the id.
  std::string add_document(json::Object document);
  // The document as added or created (batch updates do not rewrite it).
  [[nodiscard]] std::optional<json::Object> document(const std::string& id) const;
  // The segment's text now ("" is the body), placeholders as "#".
  [[nodiscard]] std::string text(const std::string& id, const std::string& segment = "") const;
  // The request lists of the batch updates applied to the document, in order.
  [[nodiscard]] std::vector<json::Array> batches(const std::string& id) const;
  // The `number`-th batch update from now on (1 = the next) is refused with
  // `status` and `message`, before anything of it is applied.
  void refuse_batch(int number, int status, std::string message);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::fakes
