#include "platform/internal/command_line.h"

#include "platform/internal/win32.h"

namespace vira::platform::internal {

namespace {

// The documented rules of CommandLineToArgvW and of the C runtime: an
// argument is split at spaces and tabs outside quotes; 2n backslashes before
// a quote are n backslashes and the quote opens or closes, 2n+1 are n and a
// literal quote; backslashes before anything else are literal.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: the backslashes before it are doubled so
  // that it still closes.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

}  // namespace

Result<std::wstring> CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    auto arg = Wide(argv[i]);
    if (!arg) return Failf("argument {}: {}", i, arg.error());
    if (i == 0) {
      // The program's name runs to the closing quote; nothing escapes one.
      if (arg->find(L'"') != std::wstring::npos) return Failf("the program's name contains a quote");
      line += L'"' + *arg + L'"';
      continue;
    }
    line += L' ';
    appendQuoted(line, *arg);
  }
  return line;
}

}  // namespace vira::platform::internal
