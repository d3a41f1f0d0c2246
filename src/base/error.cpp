/*
 * Builds and takes apart errors, which are handles on shared, constant Rep nodes linked by cause
 * and by joined members. Wrapping and joining move the existing nodes in instead of copying them,
 * so the identity that Is compares survives.
 */
#include "base/error.h"

namespace vira {

Error::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep_ = std::move(rep);
}

Error Error::Wrap(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::Join(std::vector<Error> errors) {
  auto rep = std::make_shared<Rep>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) rep->message += '\n';
    rep->message += errors[i].message();
    rep->joined.push_back(std::move(errors[i].rep_));
  }
  return Error(std::move(rep));
}

std::shared_ptr<const Error> Error::cause() const {
  if (!rep_->cause) return nullptr;
  // A new handle on the same node, so SameAs still holds for it.
  return std::make_shared<const Error>(Error(rep_->cause));
}

std::vector<Error> Error::joined() const {
  std::vector<Error> out;
  for (const auto& member : rep_->joined) out.push_back(Error(member));
  return out;
}

bool Is(const Error& err, const Error& target) {
  return WalkError(err, [&](const Error& e) { return e.SameAs(target); });
}

std::string ErrorChainText(const Error& err) {
  std::string text = err.message();
  // The search covers the text built so far: "open: denied" with cause "denied" stays as it is,
  // while a cause "disk full" is appended.
  for (auto cause = err.cause(); cause; cause = cause->cause())
    if (text.find(cause->message()) == std::string::npos) text += ": " + cause->message();
  return text;
}

}  // namespace vira
