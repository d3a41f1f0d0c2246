#include "rizuvuz/commands.h"
#include "rizuvuz/errors.h"

namespace vira::rizuvuz {

Result<void> RunTokenCreate(const Context&, const Options&, const CommandFlags&, const TokenFlags&,
                            const std::string&) {
  return Fail(runtimeError("token commands are not available in this build"));
}
Result<void> RunTokenList(const Context&, const Options&, const CommandFlags&) {
  return Fail(runtimeError("token commands are not available in this build"));
}
Result<void> RunTokenReveal(const Context&, const Options&, const CommandFlags&, const std::string&) {
  return Fail(runtimeError("token commands are not available in this build"));
}
Result<void> RunTokenRevoke(const Context&, const Options&, const CommandFlags&, const std::string&) {
  return Fail(runtimeError("token commands are not available in this build"));
}

}  // namespace vira::rizuvuz
