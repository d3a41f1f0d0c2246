/*
 * Keeps the nodes in one vector, linked by index; a path is found by one map lookup per element.
 */
#include "archive/extract_tree.h"

namespace vira::archive {

ExtractTree::ExtractTree() {
  nodes_.emplace_back();
  nodes_[kRoot].node.dir = true;
}

size_t ExtractTree::Child(size_t parent, std::string_view name) const {
  const auto& children = nodes_[parent].children;
  auto it = children.find(name);
  return it == children.end() ? kNone : it->second;
}

size_t ExtractTree::AddChild(size_t parent, std::string_view name) {
  const size_t child = nodes_.size();
  // This may reallocate, so the parent is indexed only afterwards, and earlier references from
  // operator[] may dangle.
  nodes_.emplace_back();
  nodes_[parent].children.emplace(std::string(name), child);
  return child;
}

size_t ExtractTree::Find(std::string_view rel) const {
  size_t node = kRoot;
  ForEachElement(rel, [&](std::string_view element) {
    // A miss must end the walk, as kNone is no valid index.
    node = Child(node, element);
    return node != kNone;
  });
  return node;
}

}  // namespace vira::archive
