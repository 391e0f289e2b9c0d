/*
 * Fills a rule strategy from binary, YAML or text content, or from a list of inline lines. Apart
 * from binary content, which goes to rulesMrsParse, the order is Reset, an Insert per entry, then
 * FinishInsert. YAML is not loaded as a whole: once the line with the list key is found, later
 * lines are parsed one at a time beneath it. Lines that do not parse are skipped without an error.
 */
#include "korvel/rules/provider/parse.h"

#include <yaml-cpp/yaml.h>

#include "korvel/rules/provider/mrs.h"

namespace korvel::rules::provider {
namespace {

struct rulePayload {
  std::vector<std::string> payload, rules;
};

bool readList(const YAML::Node& n, std::vector<std::string>& out) {
  // A missing or null list counts as empty, not as a mistake.
  if (!n || n.IsNull()) return true;
  if (!n.IsSequence()) return false;
  for (const auto& item : n) {
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      return false;
    }
  }
  return true;
}

// The document as a mapping with the lists "payload" and "rules"; false when it is not one.
bool readPayload(const std::string& doc, rulePayload& out) {
  // The caller reuses one object for all lines, so entries of the previous line must go first.
  out = {};
  try {
    YAML::Node root = YAML::Load(doc);
    if (root.IsNull()) return true;
    if (!root.IsMap()) return false;
    return readList(root["payload"], out.payload) && readList(root["rules"], out.rules);
  } catch (const YAML::Exception&) {
    return false;
  }
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<StrategyPtr> rulesParse(std::span<const uint8_t> content, StrategyPtr strategy, cp::RuleFormat format) {
  strategy->Reset();
  if (format == cp::RuleFormat::MrsRule) return rulesMrsParse(content, std::move(strategy));
  if (format != cp::RuleFormat::YamlRule && format != cp::RuleFormat::TextRule) return Fail("invalid format");

  std::string_view all(reinterpret_cast<const char*>(content.data()), content.size());
  std::string head;
  bool headFound = false;
  rulePayload doc;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t lf = all.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    // The line keeps its newline, which the head needs so that text appended to it starts on a
    // line of its own.
    std::string_view line = all.substr(pos, last ? std::string_view::npos : lf + 1 - pos);
    pos = last ? all.size() : lf + 1;
    if (last && format == cp::RuleFormat::YamlRule && !headFound) return Fail("file must have a `payload` field");

    std::string entry;
    const std::string_view trimmed = trimSpace(line);
    if (format == cp::RuleFormat::TextRule) {
      if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) continue;
      entry = trimmed;
    } else {
      if (trimmed.empty() || trimmed.starts_with("#")) continue;
      const size_t headLen = head.size();
      head.append(line);
      if (!headFound) {
        // The lines so far are the head when a list item under them reads as one.
        const size_t len = head.size();
        // With "payload:" the trial item makes a one-element list and the head is found. Otherwise
        // head is cleared, so the next line is tried alone.
        head.append("  - ''");
        const bool ok = readPayload(head, doc);
        head.resize(len);
        if (ok && (!doc.payload.empty() || !doc.rules.empty()))
          headFound = true;
        else
          head.clear();
        continue;
      }
      const bool ok = readPayload(head, doc);
      // Drops the item again, so each trial document is the head plus one line: "payload:" and "
      // - a.test" give the entry "a.test".
      head.resize(headLen);
      if (!ok) continue;
      if (!doc.rules.empty()) entry = std::move(doc.rules.front());
      // Comes second so that payload wins if both lists have an entry.
      if (!doc.payload.empty()) entry = std::move(doc.payload.front());
    }
    if (!entry.empty()) strategy->Insert(entry);
  }
  strategy->FinishInsert();
  return strategy;
}

// Lines are inserted as they stand: no trimming and no comment handling, unlike text content.
StrategyPtr rulesParseInline(const std::vector<std::string>& lines, StrategyPtr strategy) {
  strategy->Reset();
  for (const auto& l : lines)
    if (!l.empty()) strategy->Insert(l);
  strategy->FinishInsert();
  return strategy;
}

}  // namespace korvel::rules::provider
