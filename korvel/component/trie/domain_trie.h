// DomainTrie maps domain patterns to values and finds, for a host name, the value of the most specific pattern
// that covers it. Patterns: an exact name, a "*" label (exactly one label there), a leading "." (every name below)
// and a leading "+." (the name and every name below). Names and patterns are compared in lower case.
//
// Built by one task, then only read: Search, Foreach, IsEmpty and Data may run concurrently; Insert and Optimize
// must not overlap with anything else.
#pragma once

#include <boost/container/small_vector.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/component/trie/domain_hash_set.h"
#include "korvel/component/trie/domain_set.h"
#include "korvel/component/trie/domain_text.h"

namespace korvel::trie {

// The value of a trie used as a plain pattern set.
using NoValue = std::monostate;

inline constexpr std::string_view kDomainStep = ".";
inline constexpr std::string_view kComplexWildcard = "+";
inline constexpr std::string_view kDotWildcard = "";
inline constexpr std::string_view kWildcard = "*";

// "invalid domain", returned by Insert for a pattern that is not valid.
const Error& ErrInvalidDomain();

// Appends the names Foreach reports for a trie holding only pattern (two for a "+." one); false, and nothing
// appended, when Insert refuses it. A set built from them matches as one built from the trie, without the trie.
bool AppendPatternNames(std::string_view pattern, std::vector<std::string>& out);

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  // The value; meaningful only for a node returned by Search (which always holds one).
  const T& Data() const { return data_; }
  bool HasData() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>>;

  const Node* getChild(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == label) return childNode_.get();
    return nullptr;
  }

  Node* getOrNewChild(std::string_view label) {
    if (auto* c = const_cast<Node*>(getChild(label))) return c;
    auto child = std::make_unique<Node>();
    Node* raw = child.get();
    if (childMap_) {
      childMap_->emplace(std::string(label), std::move(child));
    } else if (!childNode_) {
      childStr_ = std::string(label);
      childNode_ = std::move(child);
    } else {
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childMap_->emplace(std::string(label), std::move(child));
      childStr_.clear();
    }
    return raw;
  }

  bool hasChild() const { return childNode_ || (childMap_ && !childMap_->empty()); }

  template <class F>
  void eachChild(F&& f) const {
    if (childMap_) {
      for (auto& [label, n] : *childMap_) f(std::string_view(label), n.get());
    } else if (childNode_) {
      f(std::string_view(childStr_), childNode_.get());
    }
  }

  std::unique_ptr<ChildMap> childMap_;
  std::unique_ptr<Node> childNode_;
  std::string childStr_;
  bool inited_ = false;
  T data_{};
};

template <class T>
class DomainTrie {
 public:
  DomainTrie() : root_(std::make_unique<Node<T>>()) {}
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&& o) noexcept {
    if (this != &o) {
      release(std::move(root_));
      root_ = std::move(o.root_);
    }
    return *this;
  }
  ~DomainTrie() { release(std::move(root_)); }

  // Fails with ErrInvalidDomain and changes nothing when the pattern is not valid.
  Error Insert(std::string_view domain, T value) {
    auto [labels, ok] = ValidAndSplitDomain(domain);
    if (!ok) return ErrInvalidDomain();
    if (labels.front() == kComplexWildcard) {
      insertLabels(std::span<const std::string>(labels).subspan(1), value);
      labels.front().clear();  // the dot wildcard: every name below
    }
    insertLabels(labels, std::move(value));
    return {};
  }

  // The node of the most specific pattern covering domain, or null. Names with a leading "." never match.
  const Node<T>* Search(std::string_view domain) const {
    if (!ValidDomainText(domain)) return nullptr;
    LowerName low(domain);
    std::string_view s = low.view();
    if (s.front() == '.') return nullptr;

    // Iterative form of: exact child, then "*" child, then the dot-wildcard child, deepest first; the first node
    // holding a value wins. An explicit stack keeps names with many labels off the call stack.
    struct Frame {
      const Node<T>* node;
      std::string_view label;  // the next label to consume (the rightmost of the rest)
      int next;                // end of the labels left after it; -1 when none
      int end;                 // end of the labels left at this node; -1 when none
      int stage;
    };
    auto frameFor = [&](const Node<T>* n, int end) {
      Frame f{n, {}, -1, end, 0};
      if (end >= 0) {
        auto rest = s.substr(0, static_cast<size_t>(end));
        size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos) {
          f.label = rest;
        } else {
          f.label = rest.substr(dot + 1);
          f.next = static_cast<int>(dot);
        }
      }
      return f;
    };
    boost::container::small_vector<Frame, 32> stack;
    stack.push_back(frameFor(root_.get(), static_cast<int>(s.size())));
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.end < 0) {
        const Node<T>* n = f.node;
        stack.pop_back();
        if (n->inited_) return n;
        continue;
      }
      switch (f.stage) {
        case 0: {
          f.stage = 1;
          if (const auto* c = f.node->getChild(f.label)) {
            int next = f.next;
            stack.push_back(frameFor(c, next));
          }
          break;
        }
        case 1: {
          f.stage = 2;
          if (const auto* c = f.node->getChild(kWildcard)) {
            int next = f.next;
            stack.push_back(frameFor(c, next));
          }
          break;
        }
        default: {
          const auto* dot = f.node->getChild(kDotWildcard);
          stack.pop_back();
          if (dot && dot->inited_) return dot;
          break;
        }
      }
    }
    return nullptr;
  }

  // Visits every pattern with its value until the visitor returns false. A dot-wildcard pattern is reported as
  // "+." and the rest (the match-all pattern as "+"); sibling order is not fixed.
  void Foreach(const std::function<bool(std::string_view, const T&)>& visit) const {
    if (!root_) return;
    std::vector<std::string_view> path;  // labels from the top level down
    std::string name;
    auto report = [&](const Node<T>* n) {
      if (!n->inited_) return true;
      name.clear();
      for (size_t i = path.size(); i-- > 0;) {
        name.append(path[i]);
        if (i) name.push_back('.');
      }
      // A dot-wildcard node is reported in the "+." form; the one right below the root (the pattern "+") as "+",
      // so that a set built from the names still matches every name.
      if (name.empty() || name.front() == '.') name.insert(name.begin(), '+');
      return visit(name, n->data_);
    };
    struct Item {
      const Node<T>* node;
      std::string_view label;
      size_t depth;
    };
    bool go = true;
    root_->eachChild([&](std::string_view topLabel, const Node<T>* top) {
      if (!go) return;
      // The subtree below the top-level node in pre-order, then the node itself.
      std::vector<Item> stack;
      top->eachChild([&](std::string_view l, const Node<T>* c) { stack.push_back({c, l, 2}); });
      path.assign(1, topLabel);
      while (go && !stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        path.resize(it.depth - 1);
        path.push_back(it.label);
        go = report(it.node);
        it.node->eachChild([&](std::string_view l, const Node<T>* c) { stack.push_back({c, l, it.depth + 1}); });
      }
      if (!go) return;
      path.assign(1, topLabel);
      go = report(top);
    });
  }

  bool IsEmpty() const { return !root_ || !root_->hasChild(); }

  // Compacts the trie after loading: maps of one entry become the single child, empty maps go, larger maps and
  // labels are shrunk to their size. Matching is unchanged.
  void Optimize() {
    std::vector<Node<T>*> stack{root_.get()};
    while (!stack.empty()) {
      Node<T>* n = stack.back();
      stack.pop_back();
      n->childStr_.shrink_to_fit();
      if (n->childMap_) {
        auto& m = *n->childMap_;
        if (m.empty()) {
          n->childMap_.reset();
        } else if (m.size() == 1) {
          auto it = m.begin();
          n->childStr_ = it->first;
          n->childStr_.shrink_to_fit();
          n->childNode_ = std::move(it->second);
          n->childMap_.reset();
        } else {
          m.rehash(0);
        }
      }
      n->eachChild([&](std::string_view, const Node<T>* c) { stack.push_back(const_cast<Node<T>*>(c)); });
    }
  }

  // The succinct read-only form of the patterns; null when the trie holds none.
  std::shared_ptr<DomainSet> NewDomainSet() const { return DomainSet::Build(names()); }
  // The same patterns in the form built for matching speed.
  std::shared_ptr<DomainHashSet> NewDomainHashSet() const { return DomainHashSet::Build(names()); }

 private:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    Foreach([&](std::string_view name, const T&) {
      out.emplace_back(name);
      return true;
    });
    return out;
  }

  void insertLabels(std::span<const std::string> labels, T value) {
    Node<T>* n = root_.get();
    for (size_t i = labels.size(); i-- > 0;) n = n->getOrNewChild(labels[i]);
    n->inited_ = true;
    n->data_ = std::move(value);
  }

  // Frees the nodes without recursing, so that a pattern with very many labels cannot exhaust the stack.
  static void release(std::unique_ptr<Node<T>> root) {
    std::vector<std::unique_ptr<Node<T>>> stack;
    if (root) stack.push_back(std::move(root));
    while (!stack.empty()) {
      auto n = std::move(stack.back());
      stack.pop_back();
      if (n->childNode_) stack.push_back(std::move(n->childNode_));
      if (n->childMap_) {
        for (auto& [label, c] : *n->childMap_) stack.push_back(std::move(c));
      }
    }
  }

  std::unique_ptr<Node<T>> root_;
};

}  // namespace korvel::trie
