// The front door's bearer check on arbitrary Authorization values (one per
// input line), token::ValidSecretFormat, and the token path of the secret
// endpoint.
#include <string>
#include <vector>

#include "api/internal/paths.h"
#include "fuzz_util.h"
#include "token/token.h"

using namespace vira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  std::vector<std::string> values;
  http::Headers headers;
  // The `<=` keeps an empty last line: "a\n" gives "a" and "", and empty input gives one empty
  // value. At most four values are added.
  for (size_t start = 0; start <= text.size() && values.size() < 4;) {
    size_t end = std::min(text.find('\n', start), text.size());
    values.emplace_back(text.substr(start, end - start));
    // The size already counts the new value, so the first and third go under "Authorization" and
    // the others under the lower-case name.
    headers.Add(values.size() % 2 ? "Authorization" : "authorization", values.back());
    start = end + 1;
  }
  if (auto secret = api::internal::bearerSecret(headers)) {
    // A secret may come out only when there was exactly one value, so a repeated header has to be
    // refused whichever spelling it used.
    FUZZ_CHECK(values.size() == 1 && values[0] == "Bearer " + std::string(*secret));
    FUZZ_CHECK(token::ValidSecretFormat(*secret));
    FUZZ_CHECK(secret->find_first_of(" \t\r\n") == std::string::npos);
  }

  // The converse: any well-formed secret, sent alone, must be accepted unchanged.
  if (token::ValidSecretFormat(text)) {
    http::Headers one;
    one.Add("Authorization", "Bearer " + std::string(text));
    FUZZ_CHECK(api::internal::bearerSecret(one) == text);
  }

  if (auto id = api::internal::secretTokenID(text)) {
    FUZZ_CHECK(token::ValidID(*id));
    FUZZ_CHECK("/api/v1/tokens/" + *id + "/secret" == text);
  }
  if (token::ValidID(text))
    FUZZ_CHECK(api::internal::secretTokenID("/api/v1/tokens/" + std::string(text) + "/secret") == std::string(text));
  return 0;
}
