// Rule providers: named, updatable rule sets built from the entries of "rule-providers". A rule-set provider
// keeps its content current through a resource fetcher (a local file or a download); an inline provider holds
// the lines written in its entry. Either hands its current strategy to the RULE-SET rules that name it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/atomic/value.h"
#include "korvel/component/resource/fetcher.h"
#include "korvel/rules/bundle/bundle.h"
#include "korvel/rules/provider/strategy.h"

namespace korvel::structure {
class Value;
}

namespace korvel::rules::provider {

template <class T>
using Task = boost::asio::awaitable<T>;

class baseProvider : public cp::RuleProvider {
 public:
  baseProvider(cp::RuleBehavior behavior, StrategyPtr strategy) : behavior_(behavior), strategy_(std::move(strategy)) {}

  cp::RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override;
  bool Match(const MetadataPtr& m, const RuleMatchHelper& h) override;
  std::shared_ptr<const void> Strategy() const override { return strategy_.Load(); }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }

 protected:
  void setStrategy(StrategyPtr s) { strategy_.Store(std::move(s)); }

 private:
  cp::RuleBehavior behavior_;
  // Replaced whole; a match holds the one it loaded.
  atomic::TypedValue<StrategyPtr> strategy_;
};

class RuleSetProvider;
// payload: the lines in force until the first content is loaded. It cannot fail.
std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, cp::RuleBehavior behavior,
                                                    cp::RuleFormat format, std::chrono::nanoseconds interval,
                                                    cp::VehiclePtr vehicle, resource::BundleFile bundle,
                                                    ClassicalParse parse, const std::vector<std::string>& payload,
                                                    resource::Clock clock = resource::SystemClock());

// Its name is the fetcher's. Dropping the last holder closes the fetcher.
class RuleSetProvider final : public baseProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  RuleSetProvider(cp::RuleBehavior behavior, cp::RuleFormat format, StrategyPtr strategy)
      : baseProvider(behavior, std::move(strategy)), format_(format) {}
  ~RuleSetProvider() override;

  Task<Error> Initial() override;
  std::string Name() const override { return fetcher_->Name(); }
  Task<Error> Update() override;
  cp::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }

  cp::RuleFormat Format() const { return format_; }
  // Content from outside, taken as if downloaded (and written to the vehicle's path).
  Task<Result<resource::Loaded<StrategyPtr>>> SideUpdate(std::span<const uint8_t> content);
  std::optional<resource::TimePoint> UpdatedAt() const { return fetcher_->UpdatedAt(); }
  cp::VehiclePtr Vehicle() const { return fetcher_->Vehicle(); }
  Result<std::string> MarshalJSON() const;
  void Close() { (void)fetcher_->Close(); }

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string, cp::RuleBehavior, cp::RuleFormat,
                                                             std::chrono::nanoseconds, cp::VehiclePtr,
                                                             resource::BundleFile, ClassicalParse,
                                                             const std::vector<std::string>&, resource::Clock);
  // The fetcher's callback: the new strategy goes in and the tunnel's listeners hear of it.
  void updated(const StrategyPtr& s);

  cp::RuleFormat format_;
  std::unique_ptr<resource::Fetcher<StrategyPtr>> fetcher_;
};

class InlineProvider final : public baseProvider {
 public:
  InlineProvider(std::string name, cp::RuleBehavior behavior, std::vector<std::string> payload,
                 StrategyPtr strategy, resource::Clock clock);

  Task<Error> Initial() override;
  std::string Name() const override { return name_; }
  Task<Error> Update() override;
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  Result<std::string> MarshalJSON() const;

 private:
  std::string name_;
  std::vector<std::string> payload_;
  resource::Clock clock_;
  atomic::TypedValue<resource::TimePoint> updateAt_;
};

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, cp::RuleBehavior behavior,
                                                  std::vector<std::string> payload, ClassicalParse parse,
                                                  resource::Clock clock = resource::SystemClock());

// Turns a "path-in-bundle" text into an opener of that entry (none for an empty text); MakeBundleFile of the
// rule bundle.
using BundleMaker = std::function<std::optional<bundle::Opener>(std::string)>;
// The fetcher's view of a bundle entry: read whole, with no modification time.
resource::BundleFile BundleFileOf(std::optional<bundle::Opener> opener);

// One entry of "rule-providers". Errors: the decoder's, "unsupported behavior type: %s", "unsupported format
// type: %s", the not-safe-path error, "unsupported vehicle type: %s".
Result<cp::RuleProviderPtr> ParseRuleProvider(std::string name, const structure::Value& mapping,
                                              ClassicalParse parse, BundleMaker makeBundle);

}  // namespace korvel::rules::provider
