// The panel calls of the signed-out state (guest configuration, sign-in, sign-up, password reset, e-mail code)
// and of the signed-in account, with the record readers they use. Every failure is a PanelApiError.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/account/panel_records.h"

namespace tarvolen::account {

class PanelApiClient;
using PanelApiClientPtr = std::shared_ptr<PanelApiClient>;

// Record readers; a missing or mistyped field takes its default.
GuestConfig guestConfigFromJson(const boost::json::value& answer, const PanelApiClient& client);
// Throws "Xboard returned an empty login token" for an empty auth value or one that could not be a header.
PanelAuthToken authTokenFromJson(const boost::json::value& answer);
PanelUser panelUserFromJson(const boost::json::value& answer);
PanelSubscription panelSubscriptionFromJson(const boost::json::value& answer);
PanelPlan planFromJson(const boost::json::object& plan);
std::vector<std::string> parseDomainList(const boost::json::value& value);

QCoro::Task<GuestConfig> fetchGuestConfig(PanelApiClientPtr client);
QCoro::Task<PanelAuthToken> panelLogin(PanelApiClientPtr client, std::string email, std::string password);
QCoro::Task<PanelAuthToken> panelRegister(PanelApiClientPtr client, std::string email, std::string emailCode,
                                          std::string inviteCode, std::string password);
QCoro::Task<void> panelResetPassword(PanelApiClientPtr client, std::string email, std::string emailCode,
                                     std::string password);
QCoro::Task<void> sendEmailCode(PanelApiClientPtr client, std::string email);
QCoro::Task<PanelUser> fetchPanelUser(PanelApiClientPtr client);
QCoro::Task<PanelSubscription> fetchPanelSubscription(PanelApiClientPtr client);
// Only the plans on sale, in answer order.
QCoro::Task<std::vector<PanelPlan>> fetchPanelPlans(PanelApiClientPtr client);
QCoro::Task<PanelPlan> requestPlanById(PanelApiClientPtr client, std::int64_t id);
QCoro::Task<std::vector<LoginDevice>> fetchLoginDevices(PanelApiClientPtr client);
QCoro::Task<PanelStats> fetchPanelStats(PanelApiClientPtr client);
// The new subscription URL.
QCoro::Task<std::string> resetSubscriptionUrl(PanelApiClientPtr client);
QCoro::Task<void> changePanelPassword(PanelApiClientPtr client, std::string newPassword, std::string oldPassword);
QCoro::Task<void> updateReminders(PanelApiClientPtr client, bool remindExpire, bool remindTraffic);

}  // namespace tarvolen::account
