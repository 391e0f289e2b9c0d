#include "korvel/rules/table/table.h"

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "korvel/common/base/addr.h"
#include "korvel/rules/common/domain.h"
#include "korvel/rules/common/ip.h"
#include "korvel/rules/wrapper/wrapper.h"

namespace korvel::rules::table {
namespace {

using common::MatchResult;
using common::MetadataPtr;
using constant::RuleMatchHelper;
using constant::RulePtr;
using DomainKind = common::Domain::Kind;

struct block;

// What every record keeps: its block (for its target's name, and for handing it out) and the target's place
// among the block's names.
class record : public common::Base {
 public:
  record(block* owner, uint32_t target) : owner_(owner), target_(target) {}
  std::string Adapter() const override { return target(); }
  block* owner() const { return owner_; }

 protected:
  const std::string& target() const;

 private:
  block* owner_;
  uint32_t target_;  // the rest of the word is the derived record's
};

// As common::Domain, over a payload in the arena.
class domainRule final : public record {
 public:
  domainRule(block* owner, uint32_t target, DomainKind kind, std::string_view payload)
      : record(owner, target), len_(static_cast<uint32_t>(payload.size())), kind_(static_cast<uint8_t>(kind)),
        text_(payload.data()) {}

  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper&) const override {
    if (!common::MatchDomain(kind(), payload(), *m)) return {false, {}};
    return {true, target()};
  }
  std::string Payload() const override { return std::string(payload()); }
  constant::RuleType RuleType() const override { return common::DomainRuleType(kind()); }

 private:
  std::string_view payload() const { return {text_, len_}; }
  DomainKind kind() const { return static_cast<DomainKind>(kind_); }
  // Length and kind share the word after the target's place.
  uint32_t len_ : 24;
  uint32_t kind_ : 8;
  const char* text_;
};

// As common::IPCIDR, with the prefix kept as its bytes (a prefix never has a zone).
class cidrRule final : public record {
 public:
  cidrRule(block* owner, uint32_t target, const Prefix& p, bool src, bool noResolve)
      : record(owner, target), bits_(static_cast<uint8_t>(p.Bits())), v4_(p.Addr().Is4()), src_(src),
        noResolve_(noResolve), bytes_(p.Addr().As16()) {}

  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override {
    const IP* ip = common::TestedIP(m, h, src_, noResolve_ || src_);
    if (!ip || !contains(*ip)) return {false, {}};
    return {true, target()};
  }
  std::string Payload() const override { return prefix().String(); }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }

 private:
  Prefix prefix() const {
    return Prefix(v4_ ? IP::V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]}) : IP::V6(bytes_), bits_);
  }
  // As IPCIDR tests it: the address's zone is ignored.
  bool contains(const IP& ip) const {
    if (ip.Is4() != v4_) return false;
    return ip.Zone().empty() ? prefix().Contains(ip) : prefix().Contains(ip.WithZone({}));
  }

  uint8_t bits_;
  bool v4_, src_, noResolve_;
  std::array<uint8_t, 16> bytes_;
};

// A record of the main list: the rule, and its counters and switch.
template <class R>
class wrappedRule final : public constant::RuleWrapper {
 public:
  explicit wrappedRule(const R& rule) : rule_(rule) {}

  std::string Adapter() const override { return rule_.Adapter(); }
  std::pair<bool, std::string> Match(const MetadataPtr& m, const RuleMatchHelper& h) const override {
    return counters_.Match(rule_, m, h);
  }
  std::string Payload() const override { return rule_.Payload(); }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return rule_.RuleType(); }

  Time HitAt() const override { return counters_.HitAt(); }
  uint64_t HitCount() const override { return counters_.HitCount(); }
  bool IsDisabled() const override { return counters_.IsDisabled(); }
  Time MissAt() const override { return counters_.MissAt(); }
  uint64_t MissCount() const override { return counters_.MissCount(); }
  void SetDisabled(bool disabled) override { counters_.SetDisabled(disabled); }
  RulePtr Unwrap() const override;

 private:
  R rule_;
  wrapper::Counters counters_;
};

struct block : std::enable_shared_from_this<block> {
  // Targets, each once; the addresses stay put as names are added.
  std::deque<std::string> names;
  std::unordered_map<std::string_view, uint32_t> byName;  // while building
  // Lower-cased domain payloads, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> text;
  char* textAt = nullptr;
  size_t textLeft = 0;

  std::deque<domainRule> domains;
  std::deque<cidrRule> cidrs;
  std::deque<wrappedRule<domainRule>> wrappedDomains;
  std::deque<wrappedRule<cidrRule>> wrappedCidrs;

  uint32_t name(std::string_view n) {
    if (auto it = byName.find(n); it != byName.end()) return it->second;
    const auto at = static_cast<uint32_t>(names.size());
    byName.emplace(names.emplace_back(n), at);
    return at;
  }

  std::string_view lowered(std::string_view payload) {
    constexpr size_t kBlock = 32 << 10;
    if (payload.size() > textLeft) {
      size_t n = std::max(kBlock, payload.size());
      text.push_back(std::make_unique_for_overwrite<char[]>(n));
      textAt = text.back().get();
      textLeft = n;
    }
    char* out = textAt;
    for (size_t i = 0; i < payload.size(); ++i) {
      char c = payload[i];
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    textAt += payload.size();
    textLeft -= payload.size();
    return {out, payload.size()};
  }

  RulePtr add(const domainRule& r, bool wrap) {
    return wrap ? share(wrappedDomains.emplace_back(r)) : share(domains.emplace_back(r));
  }
  RulePtr add(const cidrRule& r, bool wrap) {
    return wrap ? share(wrappedCidrs.emplace_back(r)) : share(cidrs.emplace_back(r));
  }
  // The records never move (deques only grow at the end), so each is handed out in place.
  template <class T>
  RulePtr share(T& record) {
    return RulePtr(shared_from_this(), &record);
  }
};

const std::string& record::target() const { return owner_->names[target_]; }

template <class R>
RulePtr wrappedRule<R>::Unwrap() const {
  // Rules are only ever used through their const members.
  return RulePtr(rule_.owner()->shared_from_this(), const_cast<R*>(&rule_));
}

std::optional<DomainKind> domainKind(std::string_view tp) {
  if (tp == "DOMAIN") return DomainKind::Full;
  if (tp == "DOMAIN-SUFFIX") return DomainKind::Suffix;
  if (tp == "DOMAIN-KEYWORD") return DomainKind::Keyword;
  if (tp == "DOMAIN-WILDCARD") return DomainKind::Wildcard;
  return std::nullopt;
}

}  // namespace

struct Builder::storage : block {};

Builder::Builder(bool wrap) : wrap_(wrap) {}

Builder::~Builder() = default;

RulePtr Builder::TryAdd(std::string_view tp, std::string_view payload, std::string_view target,
                        const std::vector<std::string>& params) {
  // An empty payload is the parser's error to give; one too long for a record's length is the parser's to build.
  if (payload.empty() || payload.size() >= (size_t{1} << 24)) return nullptr;
  auto kind = domainKind(tp);
  const bool src = tp == "SRC-IP-CIDR";
  if (!kind && !src && tp != "IP-CIDR" && tp != "IP-CIDR6") return nullptr;
  // A list without such lines makes no block.
  if (!s_) s_ = std::make_shared<storage>();
  if (kind) return s_->add(domainRule(s_.get(), s_->name(target), *kind, s_->lowered(payload)), wrap_);
  auto p = Prefix::Parse(payload);
  if (!p || !p->IsValid() || !p->Addr().Zone().empty()) return nullptr;
  auto flags = common::ParseParams(params);
  return s_->add(cidrRule(s_.get(), s_->name(target), *p, src || flags.src, src || flags.noResolve), wrap_);
}

void Builder::Finish() {
  if (s_) decltype(s_->byName)().swap(s_->byName);
}

}  // namespace korvel::rules::table
