// Times as text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vira {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with whole seconds: 2026-11-12T12:55:22Z.
std::string FormatRFC3339UTC(SystemTime t);

// Parses exactly the form above (whole seconds, suffix Z).
std::optional<SystemTime> ParseRFC3339UTC(std::string_view text);

// RFC 3339 in the host's local zone with up to nine fractional digits, trailing
// zeros removed, and Z for UTC: 2026-11-12T13:55:22.5+01:00.
std::string FormatRFC3339NanoLocal(SystemTime t);
// The same, appended to out.
void AppendRFC3339NanoLocal(std::string& out, SystemTime t);

}  // namespace vira
