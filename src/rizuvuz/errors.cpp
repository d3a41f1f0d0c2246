/*
 * Attaches an exit code to an error and later recovers it from the chain, copying the match into
 * storage the caller owns.
 */
#include "rizuvuz/errors.h"

namespace vira::rizuvuz {

Error WithExitCode(int code, const Error& err) { return Error::Kind(exitError{code}, err.message(), &err); }

const Error* FindExitError(const Error& err, Error* storage) {
  bool found = WalkError(err, [&](const Error& e) {
    if (!e.detail<exitError>()) return false;
    *storage = e;
    return true;
  });
  return found ? storage : nullptr;
}

}  // namespace vira::rizuvuz
