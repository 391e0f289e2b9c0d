/*
 * Tests the process behind a connection by name or path, as plain text, regular expression or
 * wildcard. The payload is prepared at construction, and Match has the process looked up, then
 * picks text and comparison by rule type.
 */
#include "korvel/rules/common/process.h"

#include "korvel/component/wildcard/wildcard.h"

namespace korvel::rules::common {

// lowered_ is built from the member, as the parameter has been moved from; payload_ must therefore
// be declared before it.
Process::Process(std::string payload, std::string target, constant::RuleType tp, std::optional<limitedRegex> re)
    : payload_(std::move(payload)), target_(std::move(target)), lowered_(Lower(payload_)), tp_(tp),
      re_(std::move(re)) {}

MatchResult Process::Match(const MetadataPtr& m, const RuleMatchHelper& h) const {
  // Has to come before the metadata is read, since the lookup supplies the name and path.
  if (h.FindProcess) h.FindProcess();
  using RT = constant::RuleType;
  bool byName = tp_ == RT::ProcessName || tp_ == RT::ProcessNameRegex || tp_ == RT::ProcessNameWildcard;
  const std::string& text = byName ? m->Process : m->ProcessPath;
  bool hit = false;
  switch (tp_) {
    case RT::ProcessName:
    case RT::ProcessPath:
      hit = EqualFold(payload_, text);
      break;
    case RT::ProcessNameRegex:
    case RT::ProcessPathRegex:
      // re_ is dereferenced unchecked: a regex type must be built with an expression, as
      // NewProcess does.
      hit = re_->Search(text, constant::String(tp_));
      break;
    default: {
      // Lower-cased on the stack; only a path longer than the buffer takes the heap.
      char buf[512];
      if (text.size() <= sizeof buf) {
        for (size_t i = 0; i < text.size(); ++i) {
          char c = text[i];
          // Only A to Z change, so other bytes, such as those of UTF-8 text, pass through as they
          // are.
          buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        hit = wildcard::Match(lowered_, std::string_view(buf, text.size()));
      } else {
        hit = wildcard::Match(lowered_, Lower(text));
      }
      break;
    }
  }
  if (!hit) return {false, {}};
  return {true, target_};
}

Result<RulePtr> NewProcess(std::string_view payload, std::string target, constant::RuleType tp) {
  std::optional<limitedRegex> re;
  if (tp == constant::RuleType::ProcessNameRegex || tp == constant::RuleType::ProcessPathRegex) {
    auto c = limitedRegex::Compile(payload);
    if (!c) return Fail(c.error());
    re = std::move(*c);
  }
  return std::make_shared<Process>(std::string(payload), std::move(target), tp, std::move(re));
}

}  // namespace korvel::rules::common
