// release::ValidID on arbitrary text, and the activation path that carries
// one. An ID it accepts must name a real UTC date and time.
#include <chrono>
#include <string>

#include "api/internal/paths.h"
#include "fuzz_util.h"
#include "release/record.h"

using namespace vira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  if (release::ValidID(text)) {
    FUZZ_CHECK(text.size() == 23 && text[8] == 'T' && text[15] == 'Z' && text[16] == '-');
    auto num = [&](size_t at, size_t len) { return std::stoi(std::string(text.substr(at, len))); };
    using namespace std::chrono;
    FUZZ_CHECK(year_month_day(year(num(0, 4)), month(num(4, 2)), day(num(6, 2))).ok());
    FUZZ_CHECK(num(9, 2) < 24 && num(11, 2) < 60 && num(13, 2) < 60);
    FUZZ_CHECK(api::internal::activateReleasePath("/api/v1/releases/" + std::string(text) + "/activate") ==
               std::string(text));
  }

  if (auto id = api::internal::activateReleasePath(text)) {
    FUZZ_CHECK(release::ValidID(*id));
    FUZZ_CHECK("/api/v1/releases/" + *id + "/activate" == text);
  }
  return 0;
}
