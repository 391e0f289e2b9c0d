// Any bytes as a rule's type and content, and as two order keys. An accepted content, written as the rule line the
// application puts in the kernel's configuration and read back through YAML and the kernel's rule-line reader,
// gives the same type, payload and target and no parameters; an order key between two bounds is either an error
// or a key strictly between them that is itself a valid bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <yaml-cpp/yaml.h>

#include "app/database/order_keys.h"
#include "app/editors/rules/rule_content.h"
#include "app/models/profile.h"
#include "korvel/rules/common/base.h"

namespace {

std::string trimSpaces(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The content as the kernel reads a payload: each comma-separated part trimmed of spaces.
std::string expectedPayload(const std::string& content) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const auto comma = content.find(',', pos);
    if (pos) out += ',';
    out += trimSpaces(content.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

void checkContent(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen;
  const auto types = editors::plainRuleActions();
  const models::RuleAction type = types[data[0] % types.size()];
  const QString content = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  if (editors::validateRuleContent(type, content) != editors::RuleContentValidation::valid) return;
  models::Rule rule;
  rule.ruleAction = type;
  rule.content = content.toStdString();
  rule.ruleTarget = "Proxy A";
  const std::string line = models::ruleToText(rule);
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "rules" << YAML::Value << YAML::BeginSeq << line << YAML::EndSeq
      << YAML::EndMap;
  const YAML::Node back = YAML::Load(out.c_str());
  const std::string read = back["rules"][0].as<std::string>();
  if (read != line) std::abort();
  const auto parsed = korvel::rules::common::ParseRulePayload(read, true);
  if (parsed.Type != models::ruleKeyword(type)) std::abort();
  if (parsed.Target != "Proxy A") std::abort();
  if (!parsed.Params.empty()) std::abort();
  if (parsed.Payload != expectedPayload(*rule.content)) std::abort();
}

void checkKeys(const std::uint8_t* data, std::size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\0', 1);
  std::optional<std::string> a = all.substr(1, cut == std::string::npos ? std::string::npos : cut - 1);
  std::optional<std::string> b;
  if (cut != std::string::npos) b = all.substr(cut + 1);
  if (data[0] & 1) a.reset();
  if (data[0] & 2) b.reset();
  const auto key = tarvolen::database::orderKeyBetween(a, b);
  if (!key) return;
  if (a && !(*a < *key)) std::abort();
  if (b && !(*key < *b)) std::abort();
  if (!tarvolen::database::orderKeyBetween(*key, std::nullopt)) std::abort();
  if (!tarvolen::database::orderKeyBetween(std::nullopt, *key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static int argc = 1;
  static char name[] = "fuzz_rule_content";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (data[0] & 0x80) {
    checkKeys(data + 1, size - 1);
  } else {
    checkContent(data, size);
  }
  return 0;
}
