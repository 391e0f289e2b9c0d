// A list of rule lines built into one block: the plain kinds that make up long lists (DOMAIN, DOMAIN-SUFFIX,
// DOMAIN-KEYWORD, DOMAIN-WILDCARD, IP-CIDR, IP-CIDR6 and SRC-IP-CIDR) become small records side by side, their
// payloads in one text arena and their targets in one table of names, with the hit counters and the switch in
// the record when the list is wrapped. A list of 100 000 such lines then takes a few allocations per thousand
// rules instead of four per rule, and a target named by many lines is held once.
//
// The rules handed out are ordinary rule pointers that share the ownership of the whole block: a rule kept
// beyond its list (a connection still matching, an unwrapped rule held by the control interface) keeps the
// block alive.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "korvel/constant/iface/rule.h"

namespace korvel::rules::table {

class Builder {
 public:
  // wrap: the rules answer as rule wrappers (counters and switch), as the main list's do.
  explicit Builder(bool wrap);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The rule of one line when the table holds its kind, the same in matching and in every answer as the rule
  // parser's (wrapped like the main list's when asked); null for other kinds and for payloads the kind refuses,
  // which the parser then builds or refuses with its own message. tp is upper case, as ParseRulePayload gives.
  constant::RulePtr TryAdd(std::string_view tp, std::string_view payload, std::string_view target,
                           const std::vector<std::string>& params);

  // No more lines: what only the building needed is given back.
  void Finish();

 private:
  struct storage;
  std::shared_ptr<storage> s_;
  bool wrap_;
};

}  // namespace korvel::rules::table
