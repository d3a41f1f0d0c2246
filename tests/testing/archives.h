// Archives for the extraction tests, written by the tools people really use:
// Python's tarfile (through make_archive.py, which can also write
// the hostile forms) and GNU tar. Windows has neither to count on; there the
// same recipes are written in-process, laid out as tarfile lays them out
// (tar_recipes.h).
#pragma once

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

#ifdef _WIN32
#include "testing/tar_recipes.h"
#else
extern char** environ;
#endif

namespace vira::testing {

#ifndef _WIN32

// Runs argv (looked up on PATH) and waits; the exit status, or -1.
inline int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes each archive (path, JSON recipe; see make_archive.py) with one run
// of the script.
inline void MakeArchives(const std::vector<std::pair<std::string, std::string>>& archives) {
  std::string list = "[";
  for (const auto& [out, recipe] : archives) {
    if (list.size() > 1) list += ",";
    list += "{\"out\":\"" + out + "\"," + (recipe == "{}" ? "}" : recipe.substr(1));
  }
  list += "]";
  const std::string script = std::string(VIRA_SOURCE_DIR) + "/tests/testing/make_archive.py";
  // The system interpreter starts fastest; any python3 on PATH will do.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (RunCommand({python, script, list}) != 0) throw std::runtime_error("make_archive.py failed");
}
#else
inline void MakeArchives(const std::vector<std::pair<std::string, std::string>>& archives) {
  for (const auto& [out, recipe] : archives) WriteRecipeArchive(out, recipe);
}
#endif

inline void MakeArchive(const std::string& out, const std::string& recipe) { MakeArchives({{out, recipe}}); }

// The tree below root: relative path -> file content, or "<dir>".
inline std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  const std::filesystem::path base = FsPath(root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
    // Forward slashes on every host, as the expected trees write them.
    std::string rel = Utf8Name(std::filesystem::relative(entry.path(), base));
    tree[rel] = entry.is_directory() ? "<dir>" : ReadFileText(Utf8Name(entry.path()));
  }
  return tree;
}

}  // namespace vira::testing
