// The response writer the endpoints see: it remembers what was answered, for
// the access log and the failure recovery, and keeps bodies off HEAD answers.
#pragma once

#include <string_view>

#include "http/response_writer.h"

namespace vira::api::internal {

class responseRecorder final : public http::ResponseWriter {
 public:
  responseRecorder(http::ResponseWriter& w, bool suppress_body) : w_(w), suppress_body_(suppress_body) {}

  http::Headers& Header() override { return w_.Header(); }
  // Only the first status goes out; later ones are dropped here rather than
  // passed on.
  void WriteHeader(int status) override;
  // Sends status 200 first when nothing was sent yet.
  Result<void> Write(std::string_view data) override;

  int status = 200;  // what was sent, 200 until something is
  int code = 0;      // the envelope code of an error answer
  bool wroteHead = false;

 private:
  http::ResponseWriter& w_;
  bool suppress_body_;
};

}  // namespace vira::api::internal
