// The names one extraction has handled, as a tree of path elements.
//
// Every cleaned path an archive names, and every directory the extraction
// makes for it, is a node that holds only its own last element. Memory then
// grows with the number of names, not with their depth: a name of a
// thousand short elements costs a thousand small nodes once, where a set of
// whole paths would hold a thousand copies of ever longer prefixes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vira::archive {

class ExtractTree {
 public:
  static constexpr size_t kRoot = 0;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Node {
    // '0' or '5' once an entry of this path was handled; 0 for a directory
    // made only as the parent of other entries.
    char seen = 0;
    // A directory on disk: the destination, or one the extraction made.
    bool dir = false;
  };

  // The tree of the destination alone: a directory, seen by no entry.
  ExtractTree();

  // The child named `name` of node `parent`, or kNone.
  size_t Child(size_t parent, std::string_view name) const;
  // Adds that child, which must not exist yet; returns it.
  size_t AddChild(size_t parent, std::string_view name);
  // The node of a cleaned relative path (forward slashes), or kNone.
  size_t Find(std::string_view rel) const;

  Node& operator[](size_t node) { return nodes_[node].node; }

 private:
  struct Entry {
    Node node;
    std::map<std::string, size_t, std::less<>> children;
  };
  std::vector<Entry> nodes_;
};

// Calls fn(element) for each element of a cleaned relative path, in order,
// until fn returns false; false when it did.
template <typename Fn>
bool ForEachElement(std::string_view rel, Fn&& fn) {
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    if (!fn(rel.substr(0, slash))) return false;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace vira::archive
