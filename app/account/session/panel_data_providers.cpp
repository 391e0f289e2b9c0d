/*
 * Turns the panel's account requests into providers that share one sequence: watch the inputs,
 * wait until it is known whether the user is signed in, then either give the signed-out value or
 * fetch with the current client. The watches come before the first wait, because the Ref may be
 * used only until then. panelData and panelDataFamily wrap this sequence for simple fetches, and
 * other providers spell it out with the same helpers. A single knowledge article skips the sign-in
 * step and depends on the client and service configuration alone. Errors from the session wait or
 * the request pass through to the provider's retry rule.
 */
#include "app/account/session/panel_data_providers.h"

#include "app/account/api/panel_api_provider.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/api/service_endpoints.h"
#include "app/account/api/store_endpoints.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"

namespace tarvolen::account {

namespace {

// The session's sign-in flag, none while it has no value yet.
std::optional<bool> authenticatedOf(const state::AsyncValue<PanelState>& v) {
  // Selecting only this flag keeps the lists from being fetched again when the session publishes
  // something else, such as a finished section. An empty result means "not known yet", which must
  // stay distinct from false: false gives the signed-out value at once, empty makes the provider
  // wait.
  if (const PanelState* s = v.valueOrNull()) return s->authenticated;
  return std::nullopt;
}

// Watches the session's sign-in flag and the client (before any wait, while the Ref is valid); then waits for the
// session's first value when it has none yet.
struct PanelDataInputs {
  // Empty while the session has no value; signedIn() then needs `session`.
  std::optional<bool> signedIn;
  // Set only when the flag is empty, so it is null on the usual path and must not be used there.
  std::shared_ptr<PanelSessionNotifier> session;
  PanelApiClientPtr client;
};

// A plain function rather than a coroutine, so both watches are registered before the caller can
// suspend. A watch placed after a co_await in a provider would break the Ref's rule.
PanelDataInputs watchInputs(state::Ref& ref) {
  PanelDataInputs in;
  in.signedIn = ref.watch(panelSessionProvider.select(authenticatedOf));
  in.client = ref.watch(panelApiProvider);
  if (!in.signedIn) in.session = ref.notifier(panelSessionProvider);
  return in;
}

// Takes `in` by reference across a wait, so the caller must keep it in its own frame and await
// this task at once, as the providers below do.
QCoro::Task<bool> signedIn(PanelDataInputs& in) {
  if (in.signedIn) co_return *in.signedIn;
  // An exception from this wait leaves the provider failed too, instead of passing for signed out.
  PanelState s = co_await in.session->future();
  co_return s.authenticated;
}

// The current client; none until the start-up has handed over the application's HTTP client.
PanelApiClientPtr requireClient(const PanelDataInputs& in) {
  // Checked after the sign-in test, so a signed-out user gets the signed-out value even when there
  // is no client.
  if (!in.client)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  return in.client;
}

// A panel data provider: the signed-out value without a request, else `fetch` on the current client.
template <class T, class Fetch>
std::function<QCoro::Task<T>(state::Ref&)> panelData(T signedOut, Fetch fetch) {
  // The captures live in the closure and not in the coroutine's frame, so the stored function must
  // outlive each task it starts. The signed-out value is copied out on each use and stays
  // available for the next build.
  return [signedOut = std::move(signedOut), fetch = std::move(fetch)](state::Ref& ref) -> QCoro::Task<T> {
    PanelDataInputs in = watchInputs(ref);
    if (!co_await signedIn(in)) co_return signedOut;
    co_return co_await fetch(requireClient(in));
  };
}

// The family form takes a function for the signed-out value because that value can depend on the
// key, as a commission page repeats its page number.
template <class T, class A, class Fetch>
std::function<QCoro::Task<T>(state::Ref&, const A&)> panelDataFamily(std::function<T(const A&)> signedOut,
                                                                     Fetch fetch) {
  return [signedOut = std::move(signedOut), fetch = std::move(fetch)](state::Ref& ref,
                                                                     const A& arg) -> QCoro::Task<T> {
    PanelDataInputs in = watchInputs(ref);
    // Copied before the first wait, since the referenced argument need not live until the
    // coroutine resumes.
    const A key = arg;
    if (!co_await signedIn(in)) co_return signedOut(key);
    co_return co_await fetch(requireClient(in), key);
  };
}

// Page numbers start at 1: keys 0 and -3 both give 1, while 4 stays 4. The signed-out value and
// the request both use it, so they agree on the page.
std::int64_t pageOf(std::int64_t page) { return page < 1 ? 1 : page; }

}  // namespace

// The same steps as panelData, written out; watchInputs has to stay the first statement.
const state::FutureProvider<std::vector<LoginDevice>> loginDevicesProvider(
    "loginDevicesProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<std::vector<LoginDevice>> {
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return std::vector<LoginDevice>{};
      co_return co_await fetchLoginDevices(requireClient(in));
    },
    state::ChangeRule::byValue, state::defaultRetry);

// Signed out this holds a default PanelStats, so a reader cannot tell it from a real answer with
// the same values without looking at the session.
const state::FutureProvider<PanelStats> panelStatsProvider(
    "panelStatsProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<PanelStats> {
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return PanelStats{};
      co_return co_await fetchPanelStats(requireClient(in));
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<PanelOrder>> panelOrdersProvider(
    "panelOrdersProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<std::vector<PanelOrder>> {
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return std::vector<PanelOrder>{};
      co_return co_await fetchOrders(requireClient(in));
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<PaymentMethod>> paymentMethodsProvider(
    "paymentMethodsProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<std::vector<PaymentMethod>> {
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return std::vector<PaymentMethod>{};
      co_return co_await fetchPaymentMethods(requireClient(in));
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<InviteOverview> inviteOverviewProvider(
    "inviteOverviewProvider", state::Lifetime::kept, panelData(InviteOverview{}, fetchInviteOverview),
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<CommissionRecord>> commissionRecordsProvider(
    "commissionRecordsProvider", state::Lifetime::kept,
    panelData(std::vector<CommissionRecord>{}, [](PanelApiClientPtr c) -> QCoro::Task<std::vector<CommissionRecord>> {
      // Asks for 100 records on page 1 and keeps only the items, so later records do not appear
      // here; commissionPageProvider is the way to reach them.
      CommissionPage page = co_await fetchCommissionPage(std::move(c), 100, 1);
      co_return std::move(page.items);
    }),
    state::ChangeRule::byValue, state::defaultRetry);

// Pages hold 10 records, and the 10 in the signed-out page must match the 10 in the request. For
// key 0, signed out gives an empty page numbered 1, and signed in asks for page 1.
const state::FutureProviderFamily<CommissionPage, std::int64_t> commissionPageProvider(
    "commissionPageProvider", state::Lifetime::kept,
    panelDataFamily<CommissionPage, std::int64_t>(
        [](const std::int64_t& page) { return CommissionPage{{}, 0, pageOf(page), 10}; },
        [](PanelApiClientPtr c, std::int64_t page) { return fetchCommissionPage(std::move(c), 10, pageOf(page)); }),
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<WithdrawConfig> withdrawConfigProvider(
    "withdrawConfigProvider", state::Lifetime::kept, panelData(WithdrawConfig{}, fetchWithdrawConfig),
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<SupportTicket>> supportTicketsProvider(
    "supportTicketsProvider", state::Lifetime::kept, panelData(std::vector<SupportTicket>{}, fetchSupportTickets),
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProviderFamily<SupportTicket, std::int64_t> supportTicketProvider(
    "supportTicketProvider", state::Lifetime::kept,
    [](state::Ref& ref, const std::int64_t& id) -> QCoro::Task<SupportTicket> {
      PanelDataInputs in = watchInputs(ref);
      const std::int64_t key = id;
      // There is no empty ticket to give back, so this provider throws where the lists return an
      // empty value; that is why it does not use panelDataFamily.
      if (!co_await signedIn(in)) throw PanelApiError("Authentication is required", 401);
      co_return co_await fetchSupportTicket(requireClient(in), key);
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<KnowledgeArticle>> knowledgeArticlesProvider(
    "knowledgeArticlesProvider", state::Lifetime::kept,
    [](state::Ref& ref) -> QCoro::Task<std::vector<KnowledgeArticle>> {
      // The result is ignored: the watch is there only to make the list again when the
      // configuration changes.
      ref.watch(serviceConfigProvider);
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return std::vector<KnowledgeArticle>{};
      co_return co_await fetchKnowledgeArticles(requireClient(in), kKnowledgeLanguage);
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProviderFamily<KnowledgeArticle, std::int64_t> knowledgeArticleProvider(
    "knowledgeArticleProvider", state::Lifetime::kept,
    [](state::Ref& ref, const std::int64_t& id) -> QCoro::Task<KnowledgeArticle> {
      ref.watch(serviceConfigProvider);
      // Filled by hand with the client alone, just to reuse requireClient. The sign-in flag is not
      // watched, and signedIn() must not be called on this value because its flag and session are
      // both unset.
      PanelDataInputs in;
      in.client = ref.watch(panelApiProvider);
      const std::int64_t key = id;
      co_return co_await fetchKnowledgeArticle(requireClient(in), key, kKnowledgeLanguage);
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<PanelNotice>> panelNoticesProvider(
    "panelNoticesProvider", state::Lifetime::kept, panelData(std::vector<PanelNotice>{}, fetchAllNotices),
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<TrafficLogEntry>> trafficLogProvider(
    "trafficLogProvider", state::Lifetime::kept, panelData(std::vector<TrafficLogEntry>{}, fetchTrafficLog),
    state::ChangeRule::byValue, state::defaultRetry);

}  // namespace tarvolen::account
