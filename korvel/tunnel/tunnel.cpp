/*
 * Keeps the process-wide routing state: a few independent atomics and one immutable snapshot of
 * the routing tables. An update copies the current snapshot under writeMu, changes the copy and
 * stores it, so a reader holding the old snapshot goes on with a consistent set. The sniffer has
 * its own slot and an on/off switch, both changed under the same lock. Status starts as Suspend,
 * so isHandle refuses every connection until OnInnerLoading or OnRunning is called.
 */
#include "korvel/tunnel/tunnel.h"

#include <algorithm>
#include <mutex>

#include "korvel/common/atomic/value.h"
#include "korvel/component/sniffer/dispatcher.h"
#include "korvel/tunnel/internal.h"

namespace korvel::tunnel {
namespace {

std::atomic<int32_t> status{static_cast<int32_t>(TunnelStatus::Suspend)};
std::atomic<int32_t> mode{static_cast<int32_t>(TunnelMode::Rule)};
std::atomic<int32_t> findProcessMode{process::FindProcessMode::Strict};
std::atomic<bool> sniffing{false};

// Writers take this lock only among themselves; readers load the snapshot and never wait.
std::mutex writeMu;
// Allocated once and not freed, so threads still running at exit can load it during static
// destruction. It starts with an empty tables object, so currentTables gives a non-null pointer
// before the first update.
atomic::TypedValue<TablesPtr>& tableSlot() {
  static auto* v = new atomic::TypedValue<TablesPtr>(std::make_shared<const tables>());
  return *v;
}

atomic::TypedValue<std::shared_ptr<sniffer::Dispatcher>>& snifferSlot() {
  static auto* v = new atomic::TypedValue<std::shared_ptr<sniffer::Dispatcher>>();
  return *v;
}

}  // namespace

std::string String(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  return "Unknown";
}

Error UnmarshalText(std::string_view text, TunnelMode& out) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold. "RULE" becomes "rule" and matches TunnelMode::Rule.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (lower == String(m)) {
      out = m;
      return {};
    }
  }
  return Error("invalid mode");
}

void OnSuspend() { status.store(static_cast<int32_t>(TunnelStatus::Suspend)); }
void OnInnerLoading() { status.store(static_cast<int32_t>(TunnelStatus::Inner)); }
void OnRunning() { status.store(static_cast<int32_t>(TunnelStatus::Running)); }
TunnelStatus Status() { return static_cast<TunnelStatus>(status.load()); }

void SetMode(TunnelMode m) { mode.store(static_cast<int32_t>(m)); }
TunnelMode Mode() { return static_cast<TunnelMode>(mode.load()); }
void SetFindProcessMode(process::FindProcessMode m) { findProcessMode.store(m.Value()); }
process::FindProcessMode FindProcessMode() { return process::FindProcessMode(findProcessMode.load()); }

bool isHandle(constant::Type t) {
  // Read once, so both comparisons judge the same status even if another thread changes it
  // meanwhile.
  auto s = Status();
  return s == TunnelStatus::Running || (s == TunnelStatus::Inner && t == constant::Type::INNER);
}

TablesPtr currentTables() { return tableSlot().Load(); }

void UpdateRules(RuleList rules, SubRules subRules, RuleProviderMap ruleProviders,
                 std::shared_ptr<const void> subRulesOwner) {
  UpdateRulesShared(std::make_shared<const RuleList>(std::move(rules)), std::move(subRules), std::move(ruleProviders),
                    std::move(subRulesOwner));
}

void UpdateRulesShared(std::shared_ptr<const RuleList> rules, SubRules subRules, RuleProviderMap ruleProviders,
                       std::shared_ptr<const void> subRulesOwner) {
  // Rules() dereferences this pointer without a check, so a null list is stored as an empty one.
  if (!rules) rules = std::make_shared<const RuleList>();
  std::lock_guard lk(writeMu);
  // Starting from the current tables keeps the proxies and providers. The lock must cover this
  // load and the store below, or a concurrent UpdateProxies could be overwritten with older
  // values.
  auto next = std::make_shared<tables>(*currentTables());
  next->rules = std::move(rules);
  next->subRules = std::move(subRules);
  next->subRulesOwner = std::move(subRulesOwner);
  next->ruleProviders = std::move(ruleProviders);
  tableSlot().Store(std::move(next));
}

void UpdateProxies(ProxyMap proxies, ProviderMap providers) {
  std::lock_guard lk(writeMu);
  auto next = std::make_shared<tables>(*currentTables());
  next->proxies = std::move(proxies);
  next->providers = std::move(providers);
  tableSlot().Store(std::move(next));
}

RuleList Rules() { return *currentTables()->rules; }
ProxyMap Proxies() { return currentTables()->proxies; }
ProviderMap Providers() { return currentTables()->providers; }
RuleProviderMap RuleProviders() { return currentTables()->ruleProviders; }

ProxyMap AllProxies() {
  auto t = currentTables();
  ProxyMap all = t->proxies;
  // Providers come in name order and later ones overwrite: if "a" and "b" both offer a proxy "x",
  // the result holds the one from "b".
  for (auto& [name, p] : t->providers) {
    if (!p) continue;
    for (auto& proxy : p->Proxies()) all[proxy->Name()] = proxy;
  }
  return all;
}

void UpdateSniffer(std::shared_ptr<sniffer::Dispatcher> d) {
  std::lock_guard lk(writeMu);
  // Tested here because the move below leaves d empty.
  sniffing.store(d && d->Enable());
  snifferSlot().Store(std::move(d));
}

void SetSniffing(bool on) {
  std::lock_guard lk(writeMu);
  auto d = snifferSlot().Load();
  if (d && d->Enable()) sniffing.store(on);
}

bool IsSniffing() { return sniffing.load(); }

std::shared_ptr<sniffer::Dispatcher> activeSniffer() {
  if (!sniffing.load()) return nullptr;
  auto d = snifferSlot().Load();
  // The switch and the slot are loaded separately and may come from different updates, so the
  // dispatcher's own flag is checked again.
  return d && d->Enable() ? d : nullptr;
}

constant::provider::RuleProviderPtr tunnelValue::FindRuleProvider(const std::string& name) const {
  auto t = currentTables();
  auto it = t->ruleProviders.find(name);
  return it == t->ruleProviders.end() ? nullptr : it->second;
}

utils::Callback<constant::provider::RuleProviderPtr>& tunnelValue::RuleUpdateCallback() {
  static auto* cb = new utils::Callback<constant::provider::RuleProviderPtr>();
  return *cb;
}

std::shared_ptr<tunnelValue> Tunnel() {
  static auto t = std::make_shared<tunnelValue>();
  return t;
}

}  // namespace korvel::tunnel
