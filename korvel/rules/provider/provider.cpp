/*
 * Turns one configuration entry into a live rule provider and runs its later loads and listings.
 * ParseRuleProvider decodes the entry, then either picks a vehicle for a provider backed by a
 * fetcher or builds an inline one from the written lines. Fetched content is parsed into a fresh
 * strategy, and the fetcher's callback swaps it in whole, so a match under way goes on with the
 * strategy it loaded. That callback holds only a weak pointer, which is why Initial, Update and
 * SideUpdate each hold the provider while they run.
 */
#include "korvel/rules/provider/provider.h"

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "korvel/common/base/format.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"
#include "korvel/component/resource/vehicle.h"
#include "korvel/constant/iface/records.h"
#include "korvel/constant/path/path.h"
#include "korvel/rules/provider/parse.h"
#include "korvel/rules/provider/rule_set.h"

namespace korvel::rules::provider {
namespace {

// The entry as written, before its values are checked. Only type and behavior are marked required;
// the numbers start at 0 and the texts empty, and an empty Path is what lets an http entry fall
// back to a path derived from its URL.
struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int64_t Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
  using Self = ruleProviderSchema;
  static constexpr auto Members() {
    using structure::record::Field;
    return std::make_tuple(Field(&Self::Type, "Type", "type").Required(),
                           Field(&Self::Behavior, "Behavior", "behavior").Required(),
                           Field(&Self::Path, "Path", "path"), Field(&Self::URL, "URL", "url"),
                           Field(&Self::Proxy, "Proxy", "proxy"), Field(&Self::Format, "Format", "format"),
                           Field(&Self::Interval, "Interval", "interval"),
                           Field(&Self::SizeLimit, "SizeLimit", "size-limit"),
                           Field(&Self::Payload, "Payload", "payload"), Field(&Self::Header, "Header", "header"),
                           Field(&Self::PathInBundle, "PathInBundle", "path-in-bundle"));
  }
  KORVEL_RECORD_FIELDS(ruleProviderSchema, "provider")
};

// Built on the first call and shared by later ones. settings is static too and declared first, so
// it exists before the decoder made from it and is destroyed after it.
const structure::Decoder& providerDecoder() {
  static const structure::DecoderSettings settings{"provider", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

// The check runs on the resolved path, not on the text given, so the path that was tested is the
// very one the vehicle receives.
Result<std::string> safePath(std::string_view p) {
  auto& paths = constant::Path();
  std::string resolved = paths.Resolve(p);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

// No time gives the year 1 text, so updatedAt holds a time text in either case.
std::string timeText(const std::optional<resource::TimePoint>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return constant::FormatRFC3339Nano(*t);
}

// The fields that both kinds of provider list. format and updatedAt come from the caller because
// baseProvider has neither; an inline provider passes an empty format.
boost::json::object marshal(const baseProvider& p, std::string_view format, std::string updatedAt) {
  boost::json::object o;
  o["behavior"] = cp::String(p.Behavior());
  o["format"] = format;
  o["name"] = p.Name();
  o["ruleCount"] = p.Count();
  o["type"] = cp::String(p.Type());
  o["vehicleType"] = cp::String(p.VehicleType());
  o["updatedAt"] = std::move(updatedAt);
  return o;
}

// Owns the opened file and closes it when dropped, ignoring a failed close. ReadAll does not
// rewind, so it is meant for a single call.
class bundleEntry final : public resource::BundleEntry {
 public:
  explicit bundleEntry(bundle::FilePtr f) : f_(std::move(f)) {}
  ~bundleEntry() override { (void)f_->Close(); }
  Result<std::vector<uint8_t>> ReadAll() override {
    std::vector<uint8_t> out;
    std::vector<std::byte> buf(65536);
    // Either sign of the end stops the loop: an EOF error or a read of 0 bytes. Any other error
    // discards what was gathered. With full reads, 150000 bytes arrive as 65536, 65536 and 18928.
    for (;;) {
      auto n = f_->Read(buf);
      if (!n) {
        if (n.error().Is(ErrEOF())) return out;
        return Fail(n.error());
      }
      if (*n == 0) return out;
      auto* b = reinterpret_cast<const uint8_t*>(buf.data());
      out.insert(out.end(), b, b + *n);
    }
  }
  std::optional<resource::TimePoint> ModTime() const override { return std::nullopt; }

 private:
  bundle::FilePtr f_;
};

// Holds the provider while a load that ends in its callback runs.
Task<Result<resource::Loaded<StrategyPtr>>> keepingAlive([[maybe_unused]] std::shared_ptr<RuleSetProvider> keep,
                                                         Task<Result<resource::Loaded<StrategyPtr>>> load) {
  // keep is a by-value parameter, so the coroutine's frame owns it until this await is over; a
  // reference would not hold the provider.
  co_return co_await std::move(load);
}

}  // namespace

int baseProvider::Count() const {
  // Loaded once into a local, so the null test and the call see the same strategy even when
  // setStrategy runs between them.
  auto s = strategy_.Load();
  return s ? s->Count() : 0;
}

bool baseProvider::Match(const MetadataPtr& m, const RuleMatchHelper& h) {
  auto s = strategy_.Load();
  return s && s->Match(m, h);
}

// ---- rule set

RuleSetProvider::~RuleSetProvider() {
  // NewRuleSetProvider sets the fetcher after construction, so a provider made directly through
  // the constructor has none to close.
  if (fetcher_) (void)fetcher_->Close();
}

Task<Error> RuleSetProvider::Initial() {
  // Kept in the coroutine's frame, so the destructor cannot close the fetcher while the load is
  // suspended. The body starts only when awaited, so the provider must still be alive at that
  // moment.
  auto self = shared_from_this();
  auto r = co_await self->fetcher_->Initial();
  // Only the error is passed on; the loaded strategy reaches the provider through updated.
  co_return r ? Error() : r.error();
}

Task<Error> RuleSetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await self->fetcher_->Update();
  co_return r ? Error() : r.error();
}

// Not a coroutine itself: shared_from_this runs at the call, so the provider is held from the
// moment the task is made, not from its first await.
Task<Result<resource::Loaded<StrategyPtr>>> RuleSetProvider::SideUpdate(std::span<const uint8_t> content) {
  return keepingAlive(shared_from_this(), fetcher_->SideUpdate(content));
}

void RuleSetProvider::updated(const StrategyPtr& s) {
  // Stored before the listeners are told, so one that reads the provider back meets the new rules.
  // With no tunnel set the swap still happens, unannounced.
  setStrategy(s);
  if (auto* t = CurrentTunnel()) t->RuleUpdateCallback().Emit(shared_from_this());
}

Result<std::string> RuleSetProvider::MarshalJSON() const {
  return boost::json::serialize(marshal(*this, cp::String(format_), timeText(UpdatedAt())));
}

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, cp::RuleBehavior behavior,
                                                    cp::RuleFormat format, std::chrono::nanoseconds interval,
                                                    cp::VehiclePtr vehicle, resource::BundleFile bundle,
                                                    ClassicalParse parse, const std::vector<std::string>& payload,
                                                    resource::Clock clock) {
  auto strategy = newStrategy(behavior, parse);
  // Without payload lines the strategy stays unfilled: it counts 0 rules and matches nothing until
  // a load replaces it.
  if (!payload.empty()) strategy = rulesParseInline(payload, std::move(strategy));
  auto p = std::make_shared<RuleSetProvider>(behavior, format, std::move(strategy));
  // The provider owns the fetcher and the fetcher owns the callback, so a strong pointer here
  // would form a cycle that keeps both alive for good.
  std::weak_ptr<RuleSetProvider> weak = p;
  p->fetcher_ = resource::NewFetcher<StrategyPtr>(
      std::move(name), interval, std::move(vehicle), std::move(bundle),
      [behavior, format, parse](std::span<const uint8_t> content) {
        // Each load fills a strategy of its own, so content that fails to parse does not touch the
        // one in use, and matches never read a half-filled set.
        return rulesParse(content, newStrategy(behavior, parse), format);
      },
      [weak](const StrategyPtr& s) {
        if (auto self = weak.lock()) self->updated(s);
      },
      std::move(clock));
  return p;
}

// ---- inline

InlineProvider::InlineProvider(std::string name, cp::RuleBehavior behavior, std::vector<std::string> payload,
                               StrategyPtr strategy, resource::Clock clock)
    : baseProvider(behavior, std::move(strategy)),
      name_(std::move(name)),
      payload_(std::move(payload)),
      clock_(std::move(clock)),
      updateAt_(clock_.Now()) {}

// Nothing is left to load: NewInlineProvider filled the strategy before the provider was made.
Task<Error> InlineProvider::Initial() { co_return Error(); }

Task<Error> InlineProvider::Update() {
  // Only the listed time moves. The rules are not rebuilt and no listener is told.
  updateAt_.Store(clock_.Now());
  co_return Error();
}

Result<std::string> InlineProvider::MarshalJSON() const {
  auto o = marshal(*this, "", timeText(updateAt_.Load()));
  if (!payload_.empty()) {
    boost::json::array lines;
    for (const auto& l : payload_) lines.emplace_back(l);
    o["payload"] = std::move(lines);
  }
  return boost::json::serialize(o);
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, cp::RuleBehavior behavior,
                                                  std::vector<std::string> payload, ClassicalParse parse,
                                                  resource::Clock clock) {
  // Reads the lines before they are moved into the provider, which keeps them only for its JSON
  // listing.
  auto strategy = rulesParseInline(payload, newStrategy(behavior, parse));
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), std::move(strategy),
                                          std::move(clock));
}

// ---- the entry

resource::BundleFile BundleFileOf(std::optional<bundle::Opener> opener) {
  // An empty function means there is no bundle entry, which the caller can tell from an entry that
  // fails to open.
  if (!opener) return nullptr;
  return [open = std::move(*opener)]() -> Result<std::unique_ptr<resource::BundleEntry>> {
    // Opened on each call rather than when the configuration is parsed, so a failure to open shows
    // up only when the entry is asked for.
    auto f = open();
    if (!f) return Fail(f.error());
    return std::unique_ptr<resource::BundleEntry>(std::make_unique<bundleEntry>(std::move(*f)));
  };
}

Result<cp::RuleProviderPtr> ParseRuleProvider(std::string name, const structure::Value& mapping,
                                              ClassicalParse parse, BundleMaker makeBundle) {
  ruleProviderSchema schema;
  if (auto e = providerDecoder().Decode(mapping, &schema); e) return Fail(e);
  auto behavior = cp::ParseBehavior(schema.Behavior);
  if (!behavior) return Fail(behavior.error());
  // Checked for every type, so an inline entry with an unknown format is refused although the
  // inline provider has no use for one.
  auto format = cp::ParseRuleFormat(schema.Format);
  if (!format) return Fail(format.error());

  cp::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = safePath(schema.Path);
    if (!path) return Fail(path.error());
    vehicle = resource::NewFileVehicle(std::move(*path));
  } else if (schema.Type == "http") {
    // The default depends on the URL alone, so two entries with the same url and no path of their
    // own share one file. A given path replaces it once safePath accepts it.
    std::string path = constant::Path().GetPathByHash("rules", schema.URL);
    if (!schema.Path.empty()) {
      auto given = safePath(schema.Path);
      if (!given) return Fail(given.error());
      path = std::move(*given);
    }
    std::optional<http::Header> header;
    // header stays unset when the entry has none. Each value is added separately, so a key with
    // two values is added twice and a key with an empty list adds nothing.
    if (!schema.Header.empty()) {
      header.emplace();
      for (auto& [key, values] : schema.Header)
        for (auto& v : values) header->Add(key, v);
    }
    vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, std::move(header),
                                       std::chrono::seconds(20), schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Leaves before the bundle and the interval are looked at, as an inline provider has no
    // fetcher to use them.
    return cp::RuleProviderPtr(
        NewInlineProvider(std::move(name), *behavior, std::move(schema.Payload), std::move(parse)));
  } else {
    return Fail(Sprintf("unsupported vehicle type: %s", schema.Type));
  }

  auto bundle = makeBundle ? BundleFileOf(makeBundle(schema.PathInBundle)) : resource::BundleFile();
  // Seconds, capped well before the nanosecond count could overflow.
  const int64_t sec = std::clamp<int64_t>(schema.Interval, 0, 100LL * 365 * 24 * 3600);
  return cp::RuleProviderPtr(NewRuleSetProvider(std::move(name), *behavior, *format, std::chrono::seconds(sec),
                                                std::move(vehicle), std::move(bundle), std::move(parse),
                                                schema.Payload));
}

}  // namespace korvel::rules::provider
