#include "web/errors.hpp"

namespace vesk::web {

HttpError::HttpError(int status, std::string detail, Headers headers)
    : ErrorAnswer(detail), status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}

Response HttpError::to_response() const { return error_response(status_, detail_, headers_); }

}  // namespace vesk::web
