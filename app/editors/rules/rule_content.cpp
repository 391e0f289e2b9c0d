/*
 * Decides what content a rule of a given type may hold and supplies the wording around it: the
 * types on offer, their labels, hints and error texts. The functions keep no state, and the
 * wording is fetched from the current localisation on each call. Content goes through
 * validateRuleContent, whose verdict ruleContentErrorText turns into the text for the field, an
 * empty string meaning that the content passed.
 */
#include "app/editors/rules/rule_content.h"

#include <QHostAddress>

#include "app/l10n/app_localizations.h"

namespace tarvolen::editors {

namespace {

using models::RuleAction;
const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }

// A control character, or one that YAML and the kernel take for a line break.
bool forbiddenCharacter(QChar c) {
  // The test is per UTF-16 unit. A character above U+FFFF is stored as two surrogates, so
  // Other_Surrogate refuses such a character as well as a lone half.
  const auto cat = c.category();
  return cat == QChar::Other_Control || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph ||
         cat == QChar::Other_Surrogate;
}

// A dotted-quad IPv4 address or an IPv6 address without a zone: 32 or 128, else 0.
int addressBits(const QString& text) {
  // A colon marks the text as IPv6; without one it must be four decimal parts. QHostAddress also
  // takes a zone, as in fe80::1%eth0, so a percent sign is ruled out before it is asked.
  if (text.contains(QLatin1Char(':'))) {
    QHostAddress a;
    if (text.contains(QLatin1Char('%')) || !a.setAddress(text)) return 0;
    return a.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 0;
  }
  const QStringList quads = text.split(QLatin1Char('.'));
  if (quads.size() != 4) return 0;
  for (const QString& q : quads) {
    if (q.isEmpty() || q.size() > 3) return 0;
    for (QChar c : q)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
    // At most three digits get this far, so toInt cannot overflow.
    if (q.toInt() > 255) return 0;
  }
  return 32;
}

}  // namespace

// The first entry becomes the type of a new rule in RuleDialogState::reset, which calls front() on
// the list, so it must not be empty.
std::vector<RuleAction> plainRuleActions() {
  std::vector<RuleAction> out;
  for (RuleAction a : models::enumValues<RuleAction>())
    if (a != RuleAction::MATCH && a != RuleAction::RULE_SET && a != RuleAction::SUB_RULE) out.push_back(a);
  return out;
}

QString ruleActionDescription(RuleAction type) {
  const auto& t = texts();
  // There is no default, so a compiler that warns about switches can point out a type without a
  // text. A value outside the enum ends at the empty string below.
  switch (type) {
    case RuleAction::DOMAIN: return t.ruleActionDomainDesc();
    case RuleAction::DOMAIN_SUFFIX: return t.ruleActionDomainSuffixDesc();
    case RuleAction::DOMAIN_KEYWORD: return t.ruleActionDomainKeywordDesc();
    case RuleAction::DOMAIN_REGEX: return t.ruleActionDomainRegexDesc();
    case RuleAction::GEOSITE: return t.ruleActionGeositeDesc();
    case RuleAction::IP_CIDR: return t.ruleActionIpCidrDesc();
    case RuleAction::IP_CIDR6: return t.ruleActionIpCidr6Desc();
    case RuleAction::IP_SUFFIX: return t.ruleActionIpSuffixDesc();
    case RuleAction::IP_ASN: return t.ruleActionIpAsnDesc();
    case RuleAction::GEOIP: return t.ruleActionGeoipDesc();
    case RuleAction::SRC_GEOIP: return t.ruleActionSrcGeoipDesc();
    case RuleAction::SRC_IP_ASN: return t.ruleActionSrcIpAsnDesc();
    case RuleAction::SRC_IP_CIDR: return t.ruleActionSrcIpCidrDesc();
    case RuleAction::SRC_IP_SUFFIX: return t.ruleActionSrcIpSuffixDesc();
    case RuleAction::DST_PORT: return t.ruleActionDstPortDesc();
    case RuleAction::SRC_PORT: return t.ruleActionSrcPortDesc();
    case RuleAction::IN_PORT: return t.ruleActionInPortDesc();
    case RuleAction::IN_TYPE: return t.ruleActionInTypeDesc();
    case RuleAction::IN_USER: return t.ruleActionInUserDesc();
    case RuleAction::IN_NAME: return t.ruleActionInNameDesc();
    case RuleAction::PROCESS_PATH: return t.ruleActionProcessPathDesc();
    case RuleAction::PROCESS_PATH_REGEX: return t.ruleActionProcessPathRegexDesc();
    case RuleAction::PROCESS_NAME: return t.ruleActionProcessNameDesc();
    case RuleAction::PROCESS_NAME_REGEX: return t.ruleActionProcessNameRegexDesc();
    case RuleAction::UID: return t.ruleActionUidDesc();
    case RuleAction::NETWORK: return t.ruleActionNetworkDesc();
    case RuleAction::DSCP: return t.ruleActionDscpDesc();
    case RuleAction::RULE_SET: return t.ruleActionRuleSetDesc();
    case RuleAction::AND: return t.ruleActionAndDesc();
    case RuleAction::OR: return t.ruleActionOrDesc();
    case RuleAction::NOT: return t.ruleActionNotDesc();
    case RuleAction::SUB_RULE: return t.ruleActionSubRuleDesc();
    case RuleAction::MATCH: return t.ruleActionMatchDesc();
  }
  return {};
}

QString ruleActionLabel(RuleAction type) {
  return ruleActionDescription(type) + QStringLiteral(" (") + QString::fromStdString(models::ruleKeyword(type)) +
         QLatin1Char(')');
}

// The samples are hints only; validateRuleContent does not use them. A type with no sample of its
// own, such as DSCP or AND, gets the general prompt from the default case.
QString ruleContentExample(RuleAction type) {
  switch (type) {
    case RuleAction::DOMAIN:
    case RuleAction::DOMAIN_SUFFIX: return QStringLiteral("example.com");
    case RuleAction::DOMAIN_KEYWORD: return QStringLiteral("example");
    case RuleAction::DOMAIN_REGEX: return QStringLiteral("example.*");
    case RuleAction::GEOSITE: return QStringLiteral("youtube");
    case RuleAction::GEOIP:
    case RuleAction::SRC_GEOIP: return QStringLiteral("CN");
    case RuleAction::IP_ASN:
    case RuleAction::SRC_IP_ASN: return QStringLiteral("13335");
    case RuleAction::IP_CIDR:
    case RuleAction::IP_CIDR6:
    case RuleAction::SRC_IP_CIDR:
    case RuleAction::IP_SUFFIX:
    case RuleAction::SRC_IP_SUFFIX: return QStringLiteral("192.168.1.0/24");
    case RuleAction::SRC_PORT:
    case RuleAction::DST_PORT:
    case RuleAction::IN_PORT: return QStringLiteral("443");
    case RuleAction::PROCESS_NAME:
    case RuleAction::PROCESS_NAME_REGEX: return QStringLiteral("chrome.exe");
    case RuleAction::PROCESS_PATH:
    case RuleAction::PROCESS_PATH_REGEX:
      return QStringLiteral("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    case RuleAction::NETWORK: return QStringLiteral("tcp");
    case RuleAction::UID: return QStringLiteral("1000");
    default: return texts().inputRuleContent();
  }
}

// A regular expression such as a{1,3} needs its comma, and a logic payload separates its
// conditions with them. A type not listed here gets false, the stricter answer.
bool ruleContentTakesCommas(RuleAction type) {
  switch (type) {
    case RuleAction::AND:
    case RuleAction::OR:
    case RuleAction::NOT:
    case RuleAction::SUB_RULE:
    case RuleAction::DOMAIN_REGEX:
    case RuleAction::PROCESS_NAME_REGEX:
    case RuleAction::PROCESS_PATH_REGEX: return true;
    default: return false;
  }
}

// The first failed check decides the verdict, in the order blank, characters, CIDR form, so a CIDR
// text with a comma is reported for the comma and not for its mask.
RuleContentValidation validateRuleContent(RuleAction type, const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return RuleContentValidation::empty;
  // This scans the text as typed, not the trimmed copy: a trailing tab or line break is refused,
  // while plain spaces at the ends pass.
  for (QChar c : text)
    if (forbiddenCharacter(c) || (c == QLatin1Char(',') && !ruleContentTakesCommas(type)))
      return RuleContentValidation::forbiddenCharacters;
  if (type != RuleAction::IP_CIDR && type != RuleAction::IP_CIDR6 && type != RuleAction::SRC_IP_CIDR)
    return RuleContentValidation::valid;
  const QStringList parts = trimmed.split(QLatin1Char('/'));
  if (parts.size() != 2 || parts[1].trimmed().isEmpty()) return RuleContentValidation::cidrMaskMissing;
  // The address sets the highest mask, and 0 means it did not parse. Its family is not compared
  // with the type, so fd00::/8 also passes under IP_CIDR.
  const int most = addressBits(parts[0].trimmed());
  if (!most) return RuleContentValidation::cidrInvalid;
  bool ok = false;
  const int mask = parts[1].trimmed().toInt(&ok, 10);
  // ok is false for a mask that is no number or overflows int. With an IPv4 address 24 and 32 pass
  // and 33 fails; with an IPv6 address the limit is 128.
  if (!ok || mask < 0 || mask > most) return RuleContentValidation::cidrInvalid;
  return RuleContentValidation::valid;
}

// RuleDialogState::submit takes an empty text as a pass, so each failing verdict needs a text that
// is not empty. A missing mask and a wrong one share a message.
QString ruleContentErrorText(RuleContentValidation v) {
  switch (v) {
    case RuleContentValidation::valid: return {};
    case RuleContentValidation::empty: return texts().emptyTip(texts().ruleContent());
    case RuleContentValidation::cidrMaskMissing:
    case RuleContentValidation::cidrInvalid: return texts().invalidCidrRule();
    case RuleContentValidation::forbiddenCharacters: return texts().ruleContentInvalidChars();
  }
  return {};
}

}  // namespace tarvolen::editors
