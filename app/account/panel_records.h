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
  std::int64_t amount = 0;  // cents
  std::int64_t quantity = 1;
  std::string label;
  friend bool operator==(const PlanPrice&, const PlanPrice&) = default;
};

struct PanelPlan {
  std::int64_t id = 0;
  std::string name;
  std::vector<PlanPrice> prices;  // in the order of the period table
  std::string content;            // the feature description, HTML or Markdown
  std::int64_t transferEnable = 0;  // gigabytes
  std::optional<std::int64_t> speedLimit;
  std::optional<std::int64_t> deviceLimit;
  bool sell = true;
  friend bool operator==(const PanelPlan&, const PanelPlan&) = default;
};

struct PanelUser {
  std::optional<std::int64_t> planId;
  std::string email;
  std::int64_t balance = 0;  // cents
  std::int64_t commissionBalance = 0;
  std::optional<QDateTime> expiredAt;
  bool remindExpire = false;
  bool remindTraffic = false;
  std::int64_t discount = 0;  // percent
  std::optional<QDateTime> createdAt;
  std::optional<QDateTime> lastLoginAt;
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

// What the sign-in page needs before anyone signs in.
struct GuestConfig {
  bool emailVerify = false;
  bool inviteForce = false;
  bool captcha = false;
  bool resetCaptcha = false;
  bool registrationOpen = true;
  std::string appUrl;
  std::string tosUrl;
  std::string logoUrl;
  std::vector<std::string> emailWhitelistSuffixes;
  friend bool operator==(const GuestConfig&, const GuestConfig&) = default;
};

// Which optional account screens are offered.
struct PanelFeatures {
  bool noticesEnabled = true;
  bool ticketsEnabled = true;
  bool giftCardsEnabled = false;
  bool trafficDetailsEnabled = true;
  friend bool operator==(const PanelFeatures&, const PanelFeatures&) = default;
};

// The separately loaded parts of the session.
enum class PanelAccountData { user, subscription, plans };

struct PanelState {
  bool configured = false;
  bool authenticated = false;
  GuestConfig guestConfig;
  PanelFeatures features;
  std::optional<PanelUser> user;
  std::optional<PanelSubscription> subscription;
  // The last subscription kept from an earlier run, shown until the live one arrives.
  std::optional<PanelSubscription> subscriptionSnapshot;
  std::vector<PanelPlan> plans;
  std::set<PanelAccountData> loadingSections;
  std::map<PanelAccountData, QString> sectionErrors;
  friend bool operator==(const PanelState&, const PanelState&) = default;
};

// Where the panel is and which account features show. `apiBaseUrl` is the first of `apiHosts` when there are any.
struct ServiceConfig {
  std::string apiBaseUrl;
  std::string appName;
  std::string currencySymbol;
  std::string serviceLocale;
  std::string remoteConfigUrl;
  std::string dnsTxtDomain;
  std::string webBaseUrl;  // "": the API base serves instead
  std::string customerServiceUrl;
  std::string inviteLink;
  std::string userAgent;
  bool noticeEnabled = false;
  bool exchangeEnabled = false;
  bool trafficDetailsEnabled = false;
  bool onlineTicketEnabled = false;
  std::vector<std::string> apiHosts;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// The panel's "auth_data": sent as the "Authorization" header; a secret, never logged.
struct PanelAuthToken {
  std::string authData;
  friend bool operator==(const PanelAuthToken&, const PanelAuthToken&) = default;
};

// One active sign-in of the account.
struct LoginDevice {
  std::string id;
  friend bool operator==(const LoginDevice&, const LoginDevice&) = default;
};

// Only tells that the statistics request succeeded.
struct PanelStats {
  friend bool operator==(const PanelStats&, const PanelStats&) = default;
};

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
