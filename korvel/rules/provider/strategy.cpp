/*
 * Fills and matches the kinds of rule set that newStrategy picks between by behavior. Text entries
 * pass through Insert one at a time, a refused one being logged and left out of the count, and
 * FinishInsert completes the set. Domain and address sets can also come from FromMrs, which takes
 * a finished set with the count stored for it. None of these classes locks, so filling must be
 * over before a strategy is shared between matching tasks.
 */
#include "korvel/rules/provider/strategy.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "korvel/common/base/format.h"
#include "korvel/component/cidr/ipcidr_set.h"
#include "korvel/component/trie/domain_set.h"
#include "korvel/component/trie/domain_trie.h"
#include "korvel/log/log.h"
#include "korvel/rules/common/base.h"

namespace korvel::rules::provider {

// Works in two phases: Insert grows a trie, then FinishInsert turns it into set_ and frees it.
// Match reads only set_, so entries that were inserted but not finished are counted yet never
// match.
class domainStrategy final : public mrsRuleStrategy {
 public:
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::Domain; }
  int Count() const override { return count_; }
  void Reset() override {
    trie_ = std::make_unique<trie::DomainTrie<std::monostate>>();
    set_.reset();
    count_ = 0;
  }
  void Insert(std::string_view rule) override {
    // Lets a new strategy be filled without a Reset. FinishInsert leaves trie_ null, so an Insert
    // after it comes through here again and drops the finished set and its count.
    if (!trie_) Reset();
    // A host with a path is a URL, never a domain pattern.
    if (rule.find('/') != std::string_view::npos || trie_->Insert(rule, std::monostate{})) {
      log::Warnln("invalid domain:[%s]", rule);
      return;
    }
    ++count_;
  }
  void FinishInsert() override {
    if (trie_) set_ = trie_->NewDomainSet();
    trie_.reset();
  }
  bool Match(const MetadataPtr& m, const RuleMatchHelper&) const override {
    return set_ && set_->Has(m->RuleHost());
  }

  void DumpMrs(const std::function<bool(std::string_view)>& visit) const override {
    if (!set_) return;
    std::vector<std::string> names;
    set_->Foreach([&](std::string_view n) {
      names.emplace_back(n);
      return true;
    });
    // The binary search below needs sorted names. With +.a.com, a.com and b.com stored, visit gets
    // +.a.com and b.com.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // "+.x" covers x itself: the plain form is not listed beside it.
      if (!n.starts_with("+.") && std::binary_search(names.begin(), names.end(), "+." + n)) continue;
      if (!visit(n)) return;
    }
  }
  Error FromMrs(std::span<const uint8_t>& body, int64_t count) override {
    auto s = trie::ReadDomainSetBin(body);
    // A failed read returns before any member changes, so the former set and count stay.
    if (!s) return s.error();
    set_ = std::move(*s);
    trie_.reset();
    // Clamped because a plain narrowing could wrap: a stored 3000000000 becomes 2147483647, not a
    // negative number.
    count_ = static_cast<int>(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX));
    return {};
  }
  Error WriteMrs(const ByteSink& sink) const override {
    if (!set_) return Error("nil domainSet");
    return set_->WriteBin(sink);
  }

 private:
  int count_ = 0;
  std::unique_ptr<trie::DomainTrie<std::monostate>> trie_;
  std::shared_ptr<const trie::DomainSet> set_;
};

// Insert writes straight into the set that Match reads, with no separate building form;
// FinishInsert merges that set in place.
class ipcidrStrategy final : public mrsRuleStrategy {
 public:
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::IPCIDR; }
  int Count() const override { return count_; }
  void Reset() override {
    set_ = std::make_shared<cidr::IpCidrSet>();
    count_ = 0;
  }
  void Insert(std::string_view rule) override {
    if (!set_) Reset();
    if (set_->AddIpCidrForString(rule)) {
      log::Warnln("invalid Ipcidr:[%s]", rule);
      return;
    }
    // Counts accepted entries, so two ranges that Merge joins later still count as two.
    ++count_;
  }
  void FinishInsert() override {
    if (set_) (void)set_->Merge();
  }
  bool Match(const MetadataPtr& m, const RuleMatchHelper& h) const override {
    // Must come before DstIP is read, since resolving may be what fills it. A RULE-SET rule with
    // no-resolve passes no function, and a connection without a valid destination address then
    // does not match.
    if (h.ResolveIP) h.ResolveIP();
    return set_ && m->DstIP.IsValid() && set_->MatchIp(m->DstIP);
  }

  void DumpMrs(const std::function<bool(std::string_view)>& visit) const override {
    if (!set_) return;
    set_->Foreach([&](const Prefix& p) { return visit(p.String()); });
  }
  Error FromMrs(std::span<const uint8_t>& body, int64_t count) override {
    auto s = cidr::ReadIpCidrSet(body);
    if (!s) return s.error();
    // A new object, not an overwrite, so a set handed out earlier through ToIpCidr keeps its
    // former content.
    set_ = std::make_shared<cidr::IpCidrSet>(std::move(*s));
    count_ = static_cast<int>(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX));
    return {};
  }
  Error WriteMrs(const ByteSink& sink) const override {
    if (!set_) return Error("nil cidrSet");
    return set_->WriteBin(sink);
  }

  std::shared_ptr<const cidr::IpCidrSet> set() const { return set_; }

 private:
  int count_ = 0;
  std::shared_ptr<cidr::IpCidrSet> set_;
};

namespace {

class classicalStrategy final : public ruleStrategy {
 public:
  explicit classicalStrategy(ClassicalParse parse) : parse_(std::move(parse)) {}
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::Classical; }
  int Count() const override { return count_; }
  void Reset() override {
    rules_.clear();
    count_ = 0;
  }
  void Insert(std::string_view rule) override {
    auto p = common::ParseRulePayload(rule, false);
    // This error stands when no parser was given; the types named below are refused before a
    // parser would be asked.
    Result<RulePtr> built = Fail("no rule parser");
    if (p.Type == "RULE-SET" || p.Type == "SUB-RULE" || p.Type == "MATCH")
      built = Fail(Sprintf("unsupported rule type on classical rule-set: %s", p.Type));
    else if (parse_)
      built = parse_(std::move(p.Type), std::move(p.Payload), std::move(p.Params));
    if (!built) {
      log::Warnln("parse classical rule [%s] error: %s", rule, built.error());
      return;
    }
    rules_.push_back(std::move(*built));
    ++count_;
  }
  void FinishInsert() override {}
  bool Match(const MetadataPtr& m, const RuleMatchHelper& h) const override {
    // The first hit ends the walk. Only the yes or no is kept: the target named by the inner rule
    // is dropped, and the RULE-SET rule answers with its own.
    for (const auto& r : rules_)
      if (r->Match(m, h).first) return true;
    return false;
  }

 private:
  std::vector<RulePtr> rules_;
  int count_ = 0;
  ClassicalParse parse_;
};

}  // namespace

StrategyPtr NewDomainStrategy() { return std::make_shared<domainStrategy>(); }
StrategyPtr NewIPCidrStrategy() { return std::make_shared<ipcidrStrategy>(); }
StrategyPtr NewClassicalStrategy(ClassicalParse parse) { return std::make_shared<classicalStrategy>(std::move(parse)); }

StrategyPtr newStrategy(cp::RuleBehavior behavior, const ClassicalParse& parse) {
  switch (behavior) {
    case cp::RuleBehavior::Domain: return NewDomainStrategy();
    case cp::RuleBehavior::IPCIDR: return NewIPCidrStrategy();
    case cp::RuleBehavior::Classical: return NewClassicalStrategy(parse);
    // Count, like a value outside the enumeration, ends in the null return.
    case cp::RuleBehavior::Count: break;
  }
  return nullptr;
}

// The result shares ownership of the set, so it stays valid after a provider has replaced the
// strategy it came from.
std::shared_ptr<const cidr::IpCidrSet> ToIpCidr(const ruleStrategy& s) {
  auto* ip = dynamic_cast<const ipcidrStrategy*>(&s);
  return ip ? ip->set() : nullptr;
}

}  // namespace korvel::rules::provider
