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

// The records hold no vtable of their own: a plain rule and a wrapped one (whose own vtable answers for both)
// each hold the data, so a wrapped record of a long list is one object. Each keeps its block (for its target's
// name, and for handing it out) and the target's place among the block's names.
struct recordBase {
  // Declared, so that the derived record's fields may use the tail of this one.
  recordBase(block* o, uint32_t target) : owner(o), targetAt(target) {}
  block* owner;
  uint32_t targetAt;  // the rest of the word is the derived record's
  const std::string& target() const;
};

// As common::Domain, over a payload in the arena.
struct domainRecord : recordBase {
  domainRecord(block* o, uint32_t target, DomainKind kind, std::string_view payload)
      : recordBase(o, target), len(static_cast<uint32_t>(payload.size())), kindBits(static_cast<uint8_t>(kind)),
        text(payload.data()) {}

  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper&) const {
    if (!common::MatchDomain(kind(), payload(), *m)) return {false, {}};
    return {true, target()};
  }
  std::string Payload() const { return std::string(payload()); }
  constant::RuleType RuleType() const { return common::DomainRuleType(kind()); }

  std::string_view payload() const { return {text, len}; }
  DomainKind kind() const { return static_cast<DomainKind>(kindBits); }
  // Length and kind share the word after the target's place.
  uint32_t len : 24;
  uint32_t kindBits : 8;
  const char* text;
};

// As common::IPCIDR, with the prefix kept as its bytes (a prefix never has a zone).
struct cidrRecord : recordBase {
  cidrRecord(block* o, uint32_t target, const Prefix& p, bool isSrc, bool noRes)
      : recordBase(o, target), bits(static_cast<uint8_t>(p.Bits())), v4(p.Addr().Is4()), src(isSrc),
        noResolve(noRes), bytes(p.Addr().As16()) {}

  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const {
    const IP* ip = common::TestedIP(m, h, src, noResolve || src);
    if (!ip || !contains(*ip)) return {false, {}};
    return {true, target()};
  }
  std::string Payload() const { return prefix().String(); }
  constant::RuleType RuleType() const { return src ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR; }

  Prefix prefix() const {
    return Prefix(v4 ? IP::V4({bytes[12], bytes[13], bytes[14], bytes[15]}) : IP::V6(bytes), bits);
  }
  // As IPCIDR tests it: the address's zone is ignored.
  bool contains(const IP& ip) const {
    if (ip.Is4() != v4) return false;
    return ip.Zone().empty() ? prefix().Contains(ip) : prefix().Contains(ip.WithZone({}));
  }

  uint8_t bits;
  bool v4, src, noResolve;
  std::array<uint8_t, 16> bytes;
};

// A record of a list that is not wrapped.
template <class R>
class plainRule final : public common::Base {
 public:
  explicit plainRule(const R& r) : r_(r) {}
  std::string Adapter() const override { return r_.target(); }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override { return r_.Match(m, h); }
  std::string Payload() const override { return r_.Payload(); }
  constant::RuleType RuleType() const override { return r_.RuleType(); }
  block* owner() const { return r_.owner; }

 private:
  R r_;
};

// A record of the main list: the rule, and its counters and switch.
template <class R>
class wrappedRule final : public constant::RuleWrapper {
 public:
  explicit wrappedRule(const R& rule) : rule_(rule) {}

  std::string Adapter() const override { return rule_.target(); }
  std::pair<bool, std::string> Match(const MetadataPtr& m, const RuleMatchHelper& h) const override {
    return counters_.MatchWith([&] { return rule_.Match(m, h); }, h);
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
  // A plain rule made on each call (the control interface's listing asks for it; matching never does).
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

  std::deque<plainRule<domainRecord>> domains;
  std::deque<plainRule<cidrRecord>> cidrs;
  std::deque<wrappedRule<domainRecord>> wrappedDomains;
  std::deque<wrappedRule<cidrRecord>> wrappedCidrs;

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

  RulePtr add(const domainRecord& r, bool wrap) {
    return wrap ? share(wrappedDomains.emplace_back(r)) : share(domains.emplace_back(r));
  }
  RulePtr add(const cidrRecord& r, bool wrap) {
    return wrap ? share(wrappedCidrs.emplace_back(r)) : share(cidrs.emplace_back(r));
  }
  // The records never move (deques only grow at the end), so each is handed out in place.
  template <class T>
  RulePtr share(T& record) {
    return RulePtr(shared_from_this(), &record);
  }
};

static_assert(sizeof(wrappedRule<domainRecord>) == 40 && sizeof(wrappedRule<cidrRecord>) == 48);

const std::string& recordBase::target() const { return owner->names[targetAt]; }

template <class R>
RulePtr wrappedRule<R>::Unwrap() const {
  struct held {
    std::shared_ptr<block> keep;
    plainRule<R> rule;
  };
  auto h = std::make_shared<held>(held{rule_.owner->shared_from_this(), plainRule<R>(rule_)});
  return RulePtr(h, &h->rule);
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
  if (kind) return s_->add(domainRecord(s_.get(), s_->name(target), *kind, s_->lowered(payload)), wrap_);
  auto p = Prefix::Parse(payload);
  if (!p || !p->IsValid() || !p->Addr().Zone().empty()) return nullptr;
  auto flags = common::ParseParams(params);
  return s_->add(cidrRecord(s_.get(), s_->name(target), *p, src || flags.src, src || flags.noResolve), wrap_);
}

void Builder::Finish() {
  if (s_) decltype(s_->byName)().swap(s_->byName);
}

}  // namespace korvel::rules::table
