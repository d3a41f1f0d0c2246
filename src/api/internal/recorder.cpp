/*
 * Passes an answer on to the wrapped writer while noting its status, so that the first status
 * given is the one that counts.
 */
#include "api/internal/recorder.h"

namespace vira::api::internal {

void responseRecorder::WriteHeader(int s) {
  if (wroteHead) return;
  status = s;
  wroteHead = true;
  w_.WriteHeader(s);
}

Result<void> responseRecorder::Write(std::string_view data) {
  if (!wroteHead) WriteHeader(200);
  if (suppress_body_) return Ok();
  return w_.Write(data);
}

}  // namespace vira::api::internal
