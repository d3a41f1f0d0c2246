#include "platform/internal/program_path.h"

#include <windows.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/syserror.h"
#include "platform/internal/win32.h"

namespace vira::platform::internal {

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "\\server\share\...": a relative entry (".", "bin") would be
// read against the current directory, which is what the lookup avoids.
bool isAbsolute(std::wstring_view dir) {
  bool drive = dir.size() >= 3 && ((dir[0] >= L'A' && dir[0] <= L'Z') || (dir[0] >= L'a' && dir[0] <= L'z')) &&
               dir[1] == L':' && isSeparator(dir[2]);
  return drive || (dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]));
}

// The extension of the last component, dot included and lowered; "" for none.
std::wstring extensionOf(std::wstring_view name) {
  size_t base = name.find_last_of(L"\\/:");
  size_t dot = name.rfind(L'.');
  if (dot == std::wstring_view::npos || (base != std::wstring_view::npos && dot < base)) return L"";
  std::wstring ext(name.substr(dot));
  for (wchar_t& c : ext)
    if (c >= L'A' && c <= L'Z') c += L'a' - L'A';
  return ext;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// PATH's absolute directories in order; quotes around an entry (which
// Windows allows, for names with ';') are dropped.
std::vector<std::wstring> searchDirs() {
  std::wstring path(::GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
  if (path.empty()) return {};
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  std::vector<std::wstring> dirs;
  std::wstring dir;
  bool quoted = false;
  for (size_t i = 0; i <= path.size(); ++i) {
    wchar_t c = i < path.size() ? path[i] : L';';
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      if (isAbsolute(dir)) dirs.push_back(std::move(dir));
      dir.clear();
    } else {
      dir += c;
    }
  }
  return dirs;
}

}  // namespace

Result<std::wstring> FindProgram(const std::string& program) {
  VIRA_TRY(std::wstring name, Wide(program));
  if (name.empty()) return Fail(WinError(ERROR_FILE_NOT_FOUND));
  std::wstring ext = extensionOf(name);
  if (ext == L".bat" || ext == L".cmd")
    return Fail(
        Error::Kind(SysError{EINVAL}, "batch files are not run: cmd.exe would read their arguments as commands"));
  // "git" is git.exe; "tool.v2" may be either itself or tool.v2.exe.
  std::vector<std::wstring> names;
  if (!ext.empty()) names.push_back(name);
  if (ext != L".exe") names.push_back(name + L".exe");

  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const std::wstring& n : names)
      if (isFile(n)) return n;
    return Fail(WinError(ERROR_FILE_NOT_FOUND));
  }
  for (const std::wstring& dir : searchDirs()) {
    for (const std::wstring& n : names) {
      std::wstring candidate = dir;
      if (!isSeparator(candidate.back())) candidate += L'\\';
      candidate += n;
      if (isFile(candidate)) return candidate;
    }
  }
  return Fail(WinError(ERROR_FILE_NOT_FOUND));
}

}  // namespace vira::platform::internal
