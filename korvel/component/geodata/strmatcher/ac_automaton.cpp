/*
 * Finds out in one pass over a name whether any keyword occurs in it. Adding a keyword grows a
 * tree whose nodes live in three vectors sharing one index, with node 0 as the root. Building then
 * turns the tree into a full transition table, so matching takes one table step per byte and never
 * backs up.
 */
#include "korvel/component/geodata/strmatcher/ac_automaton.h"

#include <deque>

namespace korvel::strmatcher {
namespace {

constexpr std::array<int8_t, 256> makeClasses() {
  std::array<int8_t, 256> t{};  // every byte not listed below: 0, the class of "a"
  for (int c = 0; c < 26; ++c) {
    t[static_cast<size_t>('a' + c)] = static_cast<int8_t>(c);
    t[static_cast<size_t>('A' + c)] = static_cast<int8_t>(c);
  }
  constexpr std::string_view punct = "!$&'()*+,;=:%-._~";
  // The 17 punctuation bytes take classes 26 to 42 and the digits 43 to 52, which fills the 53
  // columns of a node; a further class needs a larger kClasses.
  for (size_t i = 0; i < punct.size(); ++i) t[static_cast<uint8_t>(punct[i])] = static_cast<int8_t>(26 + i);
  for (int c = 0; c < 10; ++c) t[static_cast<size_t>('0' + c)] = static_cast<int8_t>(43 + c);
  return t;
}
constexpr auto kCharClass = makeClasses();

}  // namespace

int ACAutomaton::CharClass(uint8_t c) { return kCharClass[c]; }

ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1) {}

void ACAutomaton::Add(std::string_view pattern, Type type) {
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    int idx = kCharClass[static_cast<uint8_t>(pattern[i])];
    Edge& e = trie_[node][static_cast<size_t>(idx)];
    if (!e.edgeType) {
      // Raised first, because the root already holds index 0: the first new node gets index 1, its
      // position in trie_.
      ++count_;
      trie_.emplace_back();
      fail_.push_back(0);
      exists_.emplace_back();
      // Indexed again instead of through e, since emplace_back may have moved the rows and left e
      // dangling.
      trie_[node][static_cast<size_t>(idx)] = {true, count_};
    }
    node = trie_[node][static_cast<size_t>(idx)].nextNode;
  }
  exists_[node] = {type, true};
}

void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  for (const Edge& e : trie_[0]) {
    if (e.nextNode != 0) queue.push_back(e.nextNode);
  }
  while (!queue.empty()) {
    uint32_t x = queue.front();
    queue.pop_front();
    for (size_t i = 0; i < kClasses; ++i) {
      // Nodes leave the queue in order of depth and a failure target is always shallower than x,
      // so its row is already complete here.
      uint32_t viaFail = trie_[fail_[x]][i].nextNode;
      Edge& e = trie_[x][i];
      if (e.edgeType) {
        uint32_t y = e.nextNode;
        fail_[y] = viaFail;
        // A keyword that ends at the failure target also ends here: without this, a keyword that is a proper
        // part of a longer one on the current path would be missed.
        if (exists_[viaFail].exist && exists_[viaFail].matchType == Type::Keyword && !exists_[y].exist) {
          exists_[y] = exists_[viaFail];
        }
        queue.push_back(y);
      } else {
        e = {false, viaFail};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view name) const {
  auto hit = [&](uint32_t n) { return exists_[n].exist && exists_[n].matchType == Type::Keyword; };
  uint32_t node = 0;
  if (hit(node)) return true;  // the empty keyword occurs in every name
  for (size_t i = name.size(); i-- > 0;) {
    node = trie_[node][static_cast<size_t>(kCharClass[static_cast<uint8_t>(name[i])])].nextNode;
    if (hit(node)) return true;
  }
  return false;
}

size_t ACAutomaton::MemoryBytes() const {
  return trie_.capacity() * sizeof(trie_[0]) + fail_.capacity() * 4 + exists_.capacity() * sizeof(MatchType);
}

}  // namespace korvel::strmatcher
