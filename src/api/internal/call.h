// What every endpoint gets of one authenticated request.
#pragma once

#include <string>

#include "api/internal/recorder.h"
#include "http/request.h"
#include "token/token.h"

namespace vira::api::internal {

struct Call {
  responseRecorder& rec;
  http::Request& r;
  const std::string& request_id;
  const token::Token& token;
};

}  // namespace vira::api::internal
