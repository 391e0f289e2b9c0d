// The service screens' panel calls: invitations, commission and withdrawal, support tickets, the knowledge base,
// announcements and the traffic log, with their record readers. Every request carries the auth value; every failure
// is a PanelApiError; the POST calls and the invite-code save never go to a second host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/account/api/service_records.h"
#include "app/account/panel_records.h"

namespace tarvolen::account {

class PanelApiClient;
using PanelApiClientPtr = std::shared_ptr<PanelApiClient>;

// The knowledge calls always ask for this language.
inline constexpr const char* kKnowledgeLanguage = "zh-CN";
// fetchAllNotices reads at most this many pages.
inline constexpr int kNoticePageLimit = 50;

// Record readers; a missing or mistyped field takes its default, nothing here throws.
InviteOverview inviteOverviewFromJson(const boost::json::value& answer);
CommissionRecord commissionRecordFromJson(const boost::json::object& record);
// The whole decoded body of the commission details (no envelope).
CommissionPage commissionPageFromJson(const boost::json::value& body, std::int64_t current, std::int64_t pageSize);
WithdrawConfig withdrawConfigFromJson(const boost::json::value& answer);
SupportTicket ticketFromJson(const boost::json::object& ticket);
std::vector<SupportTicket> ticketsFromJson(const boost::json::value& answer);
KnowledgeArticle knowledgeFromJson(const boost::json::object& article, const std::string& category = "");
// A map from category names to article lists, flattened in answer order.
std::vector<KnowledgeArticle> knowledgeListFromJson(const boost::json::value& answer);
PanelNotice noticeFromJson(const boost::json::object& notice);
TrafficLogEntry trafficLogEntryFromJson(const boost::json::object& record);
std::vector<TrafficLogEntry> trafficLogFromJson(const boost::json::value& answer);

QCoro::Task<InviteOverview> fetchInviteOverview(PanelApiClientPtr client);
QCoro::Task<void> saveInviteCode(PanelApiClientPtr client);
// `current` below 1 asks for page 1, `pageSize` below 1 for 10.
QCoro::Task<CommissionPage> fetchCommissionPage(PanelApiClientPtr client, std::int64_t pageSize,
                                                std::int64_t current = 1);
QCoro::Task<WithdrawConfig> fetchWithdrawConfig(PanelApiClientPtr client);
QCoro::Task<void> requestWithdrawal(PanelApiClientPtr client, std::string account, std::string method);
QCoro::Task<void> requestCommissionTransfer(PanelApiClientPtr client, std::int64_t amount);
QCoro::Task<std::vector<SupportTicket>> fetchSupportTickets(PanelApiClientPtr client);
QCoro::Task<SupportTicket> fetchSupportTicket(PanelApiClientPtr client, std::int64_t id);
QCoro::Task<void> createSupportTicket(PanelApiClientPtr client, std::string subject, std::string message,
                                      std::int64_t level);
QCoro::Task<void> replySupportTicket(PanelApiClientPtr client, std::int64_t id, std::string message);
QCoro::Task<void> closeSupportTicket(PanelApiClientPtr client, std::int64_t id);
QCoro::Task<std::vector<KnowledgeArticle>> fetchKnowledgeArticles(PanelApiClientPtr client, std::string language);
QCoro::Task<KnowledgeArticle> fetchKnowledgeArticle(PanelApiClientPtr client, std::int64_t id,
                                                    std::string language);
// Page by page until a page is empty or the panel's "total" is reached, at most 50 pages; a failed page fails
// the whole call.
QCoro::Task<std::vector<PanelNotice>> fetchAllNotices(PanelApiClientPtr client);
QCoro::Task<std::vector<TrafficLogEntry>> fetchTrafficLog(PanelApiClientPtr client);

}  // namespace tarvolen::account
