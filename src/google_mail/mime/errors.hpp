#pragma once
// The one failure of message building: caller input that cannot become a
// safe message (an address that is not one, a line break in a header value,
// an attachment without a name). It carries status 400, so a caller learns
// which value to mend; the text names the request field and the value.

#include "host/errors.hpp"

#include <string>

namespace vesk::google_mail::mime {

class MessageInputError : public host::BadRequestException {
 public:
  using host::BadRequestException::BadRequestException;
};

}  // namespace vesk::google_mail::mime
