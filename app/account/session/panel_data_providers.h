// The account data the settings, store and service screens list: active sign-ins, the statistics check, orders,
// payment methods, invitations, commission, tickets, knowledge, notices and traffic. Signed out they hold their
// signed-out value without a request; signed in they ask the current client, and are made again when the
// session's signed-in flag or the client changes. A failed request is asked again by the container's default
// retry (a PanelApiError is no programming fault).
#pragma once

#include <vector>

#include "app/account/api/service_records.h"
#include "app/account/api/store_records.h"
#include "app/account/panel_records.h"
#include "app/state/container/future_provider.h"

namespace tarvolen::account {

extern const state::FutureProvider<std::vector<LoginDevice>> loginDevicesProvider;
extern const state::FutureProvider<PanelStats> panelStatsProvider;
// The store: the orders list and the payment methods.
extern const state::FutureProvider<std::vector<PanelOrder>> panelOrdersProvider;
extern const state::FutureProvider<std::vector<PaymentMethod>> paymentMethodsProvider;

// Invitations and commission. A commission page key below 1 counts as 1.
extern const state::FutureProvider<InviteOverview> inviteOverviewProvider;
// The items of the first page of 100.
extern const state::FutureProvider<std::vector<CommissionRecord>> commissionRecordsProvider;
extern const state::FutureProviderFamily<CommissionPage, std::int64_t> commissionPageProvider;
extern const state::FutureProvider<WithdrawConfig> withdrawConfigProvider;
// Support tickets; one ticket fails with "Authentication is required" (401) while signed out, unsent.
extern const state::FutureProvider<std::vector<SupportTicket>> supportTicketsProvider;
extern const state::FutureProviderFamily<SupportTicket, std::int64_t> supportTicketProvider;
// The knowledge base in "zh-CN"; both are made again on a new service configuration. One article is always asked
// for, signed in or not (without an auth value it fails with the client's own error).
extern const state::FutureProvider<std::vector<KnowledgeArticle>> knowledgeArticlesProvider;
extern const state::FutureProviderFamily<KnowledgeArticle, std::int64_t> knowledgeArticleProvider;
// Every announcement, in the panel's order.
extern const state::FutureProvider<std::vector<PanelNotice>> panelNoticesProvider;
// This month's billed traffic, in the panel's order.
extern const state::FutureProvider<std::vector<TrafficLogEntry>> trafficLogProvider;

}  // namespace tarvolen::account
