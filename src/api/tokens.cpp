// The token endpoints: list, and reveal one secret (both admin only).
#include "api/handler.h"
#include "api/internal/call.h"
#include "api/internal/envelope.h"
#include "api/internal/views.h"

namespace vira::api {

// Neither this method nor handleRevealToken checks permission: the router calls both only after
// requireAdmin has passed, and a new caller must do the same.
void Handler::handleListTokens(const Call& c) const {
  auto tokens = o_.Tokens->List(c.r.context);
  if (!tokens) {
    logFailure("list tokens failed", {{"request_id", c.request_id}, {"reason", "token_store_error"}}, tokens.error());
    return respondError(c.rec, 500, kCodeInternal, "list tokens failed", c.request_id);
  }
  WriteSuccess(c.rec, 200, SortedObject({{"tokens", internal::tokenViews(*tokens)}}));
}

void Handler::handleRevealToken(const Call& c, const std::string& id) const {
  auto revealed = o_.Tokens->Reveal(c.r.context, id);
  if (!revealed) {
    const Error& err = revealed.error();
    // An unknown id and a revoked token are answers to the client, 404 and 409, and are not
    // logged; an error of another kind counts as a store failure, logged in detail but answered
    // with a fixed text.
    if (Is(err, token::ErrTokenNotFound))
      return respondError(c.rec, 404, kCodeNotFound, "token not found", c.request_id);
    if (Is(err, token::ErrTokenRevoked))
      return respondError(c.rec, 409, kCodeConflict, "token has been revoked", c.request_id);
    logFailure("reveal token failed", {{"request_id", c.request_id}, {"token_id", id}, {"reason", "token_store_error"}},
               err);
    return respondError(c.rec, 500, kCodeInternal, "reveal token failed", c.request_id);
  }
  // The response carries the secret itself; the failure log above names the token by id only.
  const token::Token& t = revealed->Token;
  WriteSuccess(
      c.rec, 200,
      SortedObject(
          {{"id", t.ID}, {"name", t.Name}, {"permission", t.Permission.text()}, {"token", revealed->Plaintext}}));
}

}  // namespace vira::api
