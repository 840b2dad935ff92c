#include "code_interpreter/sandbox/sandbox.hpp"
#include "common/content_type.hpp"

namespace vesk::code_interpreter::sandbox {

Attachment Attachment::from_bytes(std::string data, std::string filename, std::string file_path) {
  Attachment attachment;
  attachment.mime_type = common::content_mime_type(data);
  attachment.data = std::move(data);
  attachment.filename = std::move(filename);
  attachment.file_path = std::move(file_path);
  return attachment;
}

}  // namespace vesk::code_interpreter::sandbox
