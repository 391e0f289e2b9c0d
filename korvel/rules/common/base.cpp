/*
 * Cuts a rule line at every comma, trims the pieces and assigns them to type, payload, target and
 * parameters. The type, upper-cased first, decides the layout: MATCH has only a target, kinds
 * whose payload may hold commas get theirs joined again, and the rest take one piece each.
 */
#include "korvel/rules/common/base.h"


namespace korvel::rules::common {
namespace {

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

bool commaPayload(std::string_view tp) {
  return tp == "AND" || tp == "OR" || tp == "NOT" || tp == "SUB-RULE" || tp == "DOMAIN-REGEX" ||
         tp == "PROCESS-NAME-REGEX" || tp == "PROCESS-PATH-REGEX";
}

}  // namespace

// Allocated once and never destroyed, so the reference stays valid even while other statics are
// being torn down.
const Error& ErrPayload() {
  static const Error& e = *new Error("payloadRule error");
  return e;
}

RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t comma = line.find(',', pos);
    parts.push_back(trimSpace(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  RulePayload r;
  r.Type = Upper(parts[0]);
  if (parts.size() == 1) return r;
  if (r.Type == "MATCH") {
    r.Target = parts[1];
    return r;
  }
  if (commaPayload(r.Type)) {
    size_t end = parts.size();
    // The target is the last piece: "AND,((A,b),(C,d)),X" gives payload "((A,b),(C,d))" and target
    // "X". Spaces next to commas are lost in the joining. A lone piece after the type becomes the
    // target and leaves the payload empty.
    if (needTarget) r.Target = parts[--end];
    for (size_t i = 1; i < end; ++i) {
      if (i > 1) r.Payload += ',';
      r.Payload += parts[i];
    }
    return r;
  }
  r.Payload = parts[1];
  size_t first = 2;
  // Without a third piece the target stays empty, which the caller has to check.
  if (needTarget && parts.size() > 2) r.Target = parts[first++];
  for (size_t i = first; i < parts.size(); ++i) r.Params.emplace_back(parts[i]);
  return r;
}

ParamFlags ParseParams(const std::vector<std::string>& params) {
  ParamFlags f;
  for (const auto& p : params) {
    if (p == "src") f.src = true;
    if (p == "no-resolve") f.noResolve = true;
  }
  // A source address is known without a name look-up, so src implies noResolve.
  if (f.src) f.noResolve = true;
  return f;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace korvel::rules::common
