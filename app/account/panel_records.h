// The account panel's records as the screens read them. Byte counts are 64-bit; times are absent when the panel
// gives none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDateTime>
#include <QString>

namespace tarvolen::account {

// One purchasable period of a plan: "month_price", "reset_price", ...
struct PlanPrice {
  std::string period;
  std::int64_t amount = 0;
  friend bool operator==(const PlanPrice&, const PlanPrice&) = default;
};

struct PanelPlan {
  std::int64_t id = 0;
  std::string name;
  std::vector<PlanPrice> prices;
  friend bool operator==(const PanelPlan&, const PanelPlan&) = default;
};

struct PanelUser {
  std::optional<std::int64_t> planId;
  friend bool operator==(const PanelUser&, const PanelUser&) = default;
};

struct PanelSubscription {
  std::string subscribeUrl;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t transferEnable = 0;
  std::optional<QDateTime> expiredAt;  // none: never expires
  std::optional<QDateTime> nextResetAt;
  std::optional<PanelPlan> plan;
  bool enabled = false;
  friend bool operator==(const PanelSubscription&, const PanelSubscription&) = default;
};

// The separately loaded parts of the session.
enum class PanelAccountData { user, subscription, plans };

struct PanelState {
  bool configured = false;
  bool authenticated = false;
  std::optional<PanelUser> user;
  std::optional<PanelSubscription> subscription;
  // The last subscription kept from an earlier run, shown until the live one arrives.
  std::optional<PanelSubscription> subscriptionSnapshot;
  std::vector<PanelPlan> plans;
  std::set<PanelAccountData> loadingSections;
  std::map<PanelAccountData, QString> sectionErrors;
  friend bool operator==(const PanelState&, const PanelState&) = default;
};

struct ServiceConfig {
  std::vector<std::string> hosts;
  std::string apiBaseUrl;
  std::string displayName;
  std::string hostSource;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// The built-in configuration used until one is resolved: no panel address, so no panel.
ServiceConfig defaultServiceConfig();

struct PanelNotice {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  std::string imageUrl;
  bool pinned = false;
  bool popup = false;
  std::optional<QDateTime> createdAt;
  friend bool operator==(const PanelNotice&, const PanelNotice&) = default;
};

struct NoticeState {
  std::set<std::int64_t> readIds;
  std::optional<QDateTime> popupMutedUntil;
  friend bool operator==(const NoticeState&, const NoticeState&) = default;
};

}  // namespace tarvolen::account
