// Test helpers for code that works on real files: a private temporary
// directory removed afterwards, a scoped umask, and small file probes.
#pragma once

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vira::testing {

// A UTF-8 path as the standard library's path, and back: on Windows the
// library would read a narrow string in the ANSI code page.
inline std::filesystem::path FsPath(const std::string& path) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
#else
  return std::filesystem::path(path);
#endif
}
inline std::string Utf8Name(const std::filesystem::path& path) {
#ifdef _WIN32
  std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  // kCanonical resolves symbolic links in the directory's own path (a linked
  // /tmp, say), for tests that compare with paths the code resolved itself.
  enum Form { kAsMade, kCanonical };

  TempDir() : TempDir(kAsMade) {}
  explicit TempDir(Form form) {
#ifdef _WIN32
    // Forward slashes, as vira's own path cleaning writes them.
    const auto base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0;; ++attempt) {
      auto candidate = base / ("vira-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(attempt));
      if (std::filesystem::create_directory(candidate)) {
        path_ = Utf8Name(form == kCanonical ? std::filesystem::canonical(candidate) : candidate);
        break;
      }
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "vira-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = form == kCanonical ? std::filesystem::canonical(pattern).string() : pattern;
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // text with every "@" replaced by the directory's path, for tables of
  // expected paths and messages.
  std::string Expand(const std::string& text) const {
    std::string out;
    for (char c : text) out += c == '@' ? path_ : std::string(1, c);
    return out;
  }

 private:
  std::string path_;
};

// Sets the process umask for the scope, restoring the old one afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A permissive and a restrictive umask: every mode the code names must come
// out the same under both.
inline constexpr mode_t kUmasks[] = {0000, 0277};

// Whether anything is at path; a symbolic link counts even when it dangles.
inline bool PathExists(const std::string& path) {
#ifdef _WIN32
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(FsPath(path), ignored));
#else
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
#endif
}

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Windows has no permission bits (a mode sets only the read-only
// attribute); tests of exact modes say so and skip there.
inline constexpr bool kHostHasModes = !kWindows;
inline constexpr const char* kNoModesReason = "Windows has no permission modes; access lists are tested instead";

// "/srv/x" as an absolute path of this host: Windows wants a volume first.
inline std::string HostAbs(std::string_view path) { return (kWindows ? "C:" : "") + std::string(path); }

// Makes dir the process's current directory, by its UTF-8 name.
inline void ChangeDir(const std::string& dir) { std::filesystem::current_path(FsPath(dir)); }
inline std::string CurrentDir() { return Utf8Name(std::filesystem::current_path()); }

// chmod through the standard library, which Windows' C runtime has too (a
// mode there sets only the read-only attribute).
inline void SetModeOf(const std::string& path, int mode) {
  std::filesystem::permissions(FsPath(path), static_cast<std::filesystem::perms>(mode),
                               std::filesystem::perm_options::replace);
}

// The permission bits of path (following links), or -1 when it is missing.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces path's content with text; false when that failed.
inline bool WriteFileText(const std::string& path, std::string_view text) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

// The names in dir, "." and ".." left out.
inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir)))
    names.insert(Utf8Name(entry.path().filename()));
  return names;
}

}  // namespace vira::testing
