/*
 * Runs the panel session: restores stored auth or starts signed out, signs in and out, and loads
 * the user, subscription and plans sections into one published PanelState. Each build, sign-in,
 * sign-out and recovery takes a new number from generation_, and work that resumes after a wait
 * compares its own number before it changes anything, so late results of an earlier session are
 * dropped. Section loads are shared through inFlight_, while snapshot writes and clears run one
 * after another through snapshotTail_. A section failure goes into the state instead of being
 * thrown by the load, except that an expired session ends the session. After an account change,
 * the providers that hold other account data are invalidated.
 */
#include "app/account/session/panel_session.h"

#include <QElapsedTimer>

#include "app/account/api/panel_api_provider.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/api/panel_error.h"
#include "app/account/panel_providers.h"
#include "app/account/api/service_endpoints.h"
#include "app/account/session/panel_data_providers.h"
#include "app/account/session/service_config_checks.h"
#include "app/state/logger/app_logger.h"

namespace tarvolen::account {

namespace {

void sessionLog(const std::string& line, models::LogLevel level = models::LogLevel::info) {
  state::AppLogger::instance().logAppMessage(QString::fromStdString(line), level);
}

// Gives the text shown as a section's error. The pointer must not be null, as rethrowing a null
// one is undefined.
std::string sessionErrorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// For log lines only: 0 stands for an error without an HTTP status, whether it came from the panel
// client or elsewhere.
int sessionStatusOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const PanelApiError& p) {
    return p.statusCode().value_or(0);
  } catch (...) {
    return 0;
  }
}


}  // namespace

const char* panelSectionName(PanelAccountData section) {
  switch (section) {
    case PanelAccountData::user: return "user";
    case PanelAccountData::subscription: return "subscription";
    case PanelAccountData::plans: return "plans";
  }
  // Reached only by a value outside the enumeration, since the switch covers the three sections.
  return "user";
}

// The first three features need both sides: notices on in `base` but off in the configuration end
// up off. Traffic details follow the configuration alone.
PanelFeatures panelFeaturesFor(const PanelFeatures& base, const ServiceConfig& config) {
  return PanelFeatures{base.noticesEnabled && config.noticeEnabled, base.ticketsEnabled && config.onlineTicketEnabled,
                       base.giftCardsEnabled && config.exchangeEnabled, config.trafficDetailsEnabled};
}

PanelState signedInPanelState(const GuestConfig& guest, const ServiceConfig& config) {
  PanelState s;
  s.configured = true;
  s.authenticated = true;
  s.guestConfig = guest;
  s.features = panelFeaturesFor(allPanelFeatures, config);
  // The three marks say "still to be loaded". loadMarkedSections and ensurePanelSection act on
  // them, so whoever publishes this state must see that the loads are started, or the sections
  // stay marked.
  s.loadingSections = {PanelAccountData::user, PanelAccountData::subscription, PanelAccountData::plans};
  return s;
}

bool isSessionExpiredError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const PanelApiError& e) {
    // Either the status or the code is enough, so an error with code "token_expired" ends the
    // session even when its status is not 401.
    return e.statusCode() == 401 || e.code() == "unauthorized" || e.code() == "token_expired";
  } catch (...) {
    return false;
  }
}

// A failed restore is not tried again automatically; it stays as the error until
// recoverPanelSession or retryPanelSession is called. Other errors, and a null one, fall through
// the empty catch to the default rule.
std::optional<std::chrono::milliseconds> panelSessionRetry(int retries, std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const SessionRestoreError&) {
    return std::nullopt;
  } catch (...) {
  }
  return state::defaultRetry(retries, error);
}

PanelApiClientPtr PanelSessionNotifier::requireClient() const {
  if (!client_)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  return client_;
}

// Sets no loading marks and no account data, so publishing it also removes the previous user's
// sections from the state.
PanelState PanelSessionNotifier::signedOutState(bool configured, GuestConfig guest) const {
  PanelState s;
  s.configured = configured;
  s.guestConfig = std::move(guest);
  s.features = panelFeaturesFor(allPanelFeatures, config_);
  return s;
}

QCoro::Task<PanelState> PanelSessionNotifier::buildAsync(state::Ref& ref) {
  // From here on, tasks of an earlier build or sign-in hold an older number and give up at their
  // next check.
  const std::uint64_t g = ++generation_;
  authValue_.reset();
  accountKey_.reset();
  guestConfigLoaded_ = false;
  inFlight_.clear();
  // A new chain whose first link is already complete, so the first snapshot operation of this
  // build has nothing to wait for.
  snapshotTail_ = state::Signal::make();
  snapshotTail_->complete({});
  // The four watches must stay before the first co_await, while the Ref is valid.
  config_ = ref.watch(serviceConfigProvider);
  client_ = ref.watch(panelApiProvider);
  store_ = ref.watch(panelSessionStoreProvider);
  snapshots_ = ref.watch(subscriptionSnapshotStoreProvider);
  // The timer id is shared by the dispose handler and the timer's own callback; 0 means that no
  // timer is pending.
  auto timer = std::make_shared<state::Clock::TimerId>(0);
  ref.onDispose([timer] {
    if (*timer) state::appClock().cancelTimer(*timer);
  });
  // Without a usable base URL neither the stored auth nor the panel is asked, and the state says
  // it is not configured.
  if (!hasValidApiBaseUrl(config_)) co_return signedOutState(false, GuestConfig{});
  auto self = me();
  std::optional<std::string> stored = co_await restoreStoredAuth(store_, config_);
  // A newer build or sign-in took over during the wait and now owns the fields, so this one
  // returns a bare state without touching them.
  if (!self->isGeneration(g)) {
    PanelState placeholder;
    placeholder.configured = hasValidApiBaseUrl(config_);
    co_return placeholder;
  }
  if (stored && !stored->empty()) {
    authValue_ = *stored;
    accountKey_ = panelAccountKey(config_, *stored);
    // The client gets the auth value before the signed-in state is returned, so loads that follow
    // the state are already sent with it.
    if (client_) client_->setAuthValue(*stored);
    // The loads read the marks from the current state, which does not exist until this build has
    // returned; the zero-delay timer starts them after that. The weak pointer lets the notifier go
    // while the timer is pending.
    std::weak_ptr<PanelSessionNotifier> weak = self;
    *timer = state::appClock().startTimer(std::chrono::milliseconds(0), [weak, g, timer] {
      *timer = 0;
      if (auto s = weak.lock()) s->resumeRestoredSession(g);
    });
    co_return signedInPanelState(GuestConfig{}, config_);
  }
  // Only a signed-out start waits for the guest configuration, and a failure here fails the build.
  // A restored session starts with an empty one, which resumeRestoredSession fetches later.
  GuestConfig guest = co_await fetchGuestConfig(requireClient());
  if (self->isGeneration(g)) guestConfigLoaded_ = true;
  co_return signedOutState(true, std::move(guest));
}

void PanelSessionNotifier::resumeRestoredSession(std::uint64_t g) {
  if (!isPanelSessionCurrent(g)) return;
  // The snapshot is asked for before the sections so that there is something to show while the
  // subscription loads.
  if (accountKey_) restoreSubscriptionSnapshot(*accountKey_, g);
  loadMarkedSections();
  refreshGuestConfig(me(), g);
}

// Runs unawaited, so it holds the notifier through `self` and ends with a log line instead of an
// exception.
QCoro::Task<void> PanelSessionNotifier::refreshGuestConfig(std::shared_ptr<PanelSessionNotifier> self,
                                                           std::uint64_t g) {
  try {
    GuestConfig guest = co_await fetchGuestConfig(self->requireClient());
    if (!self->isPanelSessionCurrent(g)) co_return;
    self->guestConfigLoaded_ = true;
    // Starts from the state as it is after the wait, because sections may have been published
    // meanwhile; a copy taken earlier would undo them.
    if (const PanelState* now = self->currentValue()) {
      PanelState next = *now;
      next.guestConfig = std::move(guest);
      self->publish(std::move(next));
    }
  } catch (...) {
    sessionLog("Panel registration refresh failed: " + errorTypeName(std::current_exception()), models::LogLevel::warning);
  }
}

void PanelSessionNotifier::loadMarkedSections() {
  for (PanelAccountData section : {PanelAccountData::user, PanelAccountData::subscription, PanelAccountData::plans}) {
    // Read again for each section, since refreshPanelSection publishes a new state and the earlier
    // pointer may no longer be valid.
    const PanelState* now = currentValue();
    if (!now || !now->loadingSections.contains(section)) continue;
    // The task starts running when called and goes on after its handle is dropped, so the three
    // loads overlap.
    auto running = refreshPanelSection(section);
    (void)running;
  }
}

QCoro::Task<void> PanelSessionNotifier::refreshPanelSection(PanelAccountData section) {
  std::shared_ptr<state::Signal> load;
  // A load already running for the section is joined: two callers cause one request and wake on
  // the same signal.
  if (auto it = inFlight_.find(section); it != inFlight_.end()) {
    load = it->second;
  } else {
    const PanelState* now = currentValue();
    // Signed out, or with the auth value already taken away by a sign-out, this returns without a
    // request or an error.
    if (!now || !now->authenticated || !authValue_) co_return;
    PanelState next = *now;
    // The mark is set and the old failure removed from both places before the request, so screens
    // show loading instead of the last error.
    next.loadingSections.insert(section);
    next.sectionErrors.erase(section);
    sectionFailures_.erase(section);
    publish(std::move(next));
    load = state::Signal::make();
    // Registered before the load starts, because a load that finishes without suspending removes
    // its own entry; registering afterwards would leave a finished signal behind.
    inFlight_[section] = load;
    loadPanelSection(me(), section, generation_, load);
  }
  state::Signal::Awaiter wait(load, nullptr, std::nullopt);
  // Returns normally even when the load failed. Callers that need the failure read it from the
  // state or use ensurePanelSection.
  co_await wait;
}

QCoro::Task<void> PanelSessionNotifier::loadPanelSection(std::shared_ptr<PanelSessionNotifier> self,
                                                         PanelAccountData section, std::uint64_t g,
                                                         std::shared_ptr<state::Signal> done) {
  QElapsedTimer watch;
  watch.start();
  const std::string name = panelSectionName(section);
  std::exception_ptr failure;
  std::optional<PanelUser> user;
  std::optional<PanelSubscription> subscription;
  std::optional<std::vector<PanelPlan>> plans;
  try {
    // Inside the try, so a missing client becomes this section's failure like a failed request
    // does.
    PanelApiClientPtr client = self->requireClient();
    switch (section) {
      case PanelAccountData::user: user = co_await fetchPanelUser(client); break;
      case PanelAccountData::subscription: subscription = co_await fetchPanelSubscription(client); break;
      case PanelAccountData::plans: plans = co_await fetchPanelPlans(client); break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Each way out must call this, or the waiting callers never wake. The entry is removed only if
  // it is still this load's own: if a sign-in cleared the map and a new load registered its
  // signal, the old load leaves that one alone.
  auto finish = [&] {
    if (auto it = self->inFlight_.find(section); it != self->inFlight_.end() && it->second == done)
      self->inFlight_.erase(it);
    done->complete({});
  };
  // Comes before the failure is looked at, so a 401 that belongs to the previous account cannot
  // end the new session.
  if (!self->isPanelSessionCurrent(g) || !self->currentValue()) {
    finish();
    co_return;
  }
  const std::string elapsed = std::to_string(watch.elapsed());
  if (!failure) {
    // Copied after the request, so results that other sections published in the meantime are kept.
    PanelState next = *self->currentValue();
    if (user) next.user = std::move(user);
    if (subscription) {
      next.subscription = *subscription;
      next.subscriptionSnapshot.reset();
    }
    if (plans) next.plans = std::move(*plans);
    next.loadingSections.erase(section);
    // Published before finish(), so that waiters see the new data when they wake.
    self->publish(std::move(next));
    if (subscription) self->scheduleSnapshotWrite(*subscription, g);
    sessionLog("Panel " + name + " loaded elapsedMs=" + elapsed);
    finish();
    co_return;
  }
  sessionLog("Panel " + name + " failed type=" + errorTypeName(failure) + " status=" + std::to_string(sessionStatusOf(failure)) +
          " elapsedMs=" + elapsed,
      models::LogLevel::warning);
  if (isSessionExpiredError(failure)) {
    // Waiters are released first and need not wait for the stored auth to be cleared. If several
    // sections get a 401 together, the first one to arrive here advances the generation, and the
    // others' results count as outdated.
    finish();
    try {
      co_await self->endPanelSession();
    } catch (...) {
      sessionLog("Panel expired-session cleanup failed: " + errorTypeName(std::current_exception()),
          models::LogLevel::warning);
    }
    co_return;
  }
  PanelState next = *self->currentValue();
  next.loadingSections.erase(section);
  next.sectionErrors[section] = QString::fromStdString(sessionErrorText(failure));
  // The state carries only text; the exception is kept beside it so that ensurePanelSection can
  // rethrow it with its original type and status. It is stored before publishing, in case a
  // listener asks at once.
  self->sectionFailures_[section] = failure;
  self->publish(std::move(next));
  finish();
}

// Gives the state once the section has been loaded, or throws the section's failure. A section
// that is not marked is not asked for again, so an earlier failure is rethrown until
// refreshPanelSection clears it.
QCoro::Task<PanelState> PanelSessionNotifier::ensurePanelSection(PanelAccountData section) {
  auto self = me();
  PanelState built = co_await future();
  if (!built.authenticated) co_return built;
  // Joins the running load, or starts it when a restored session's timer has not fired yet.
  if (self->isLive() && self->currentValue() && self->currentValue()->loadingSections.contains(section))
    co_await self->refreshPanelSection(section);
  // The notifier was disposed of during the wait, so the state from the build is the best answer
  // left.
  if (!self->isLive() || !self->currentValue()) co_return built;
  PanelState now = *self->currentValue();
  if (auto it = now.sectionErrors.find(section); it != now.sectionErrors.end()) {
    if (auto f = self->sectionFailures_.find(section); f != self->sectionFailures_.end())
      std::rethrow_exception(f->second);
    // Used when only the text is known; the type and status of the original error are lost here.
    throw std::runtime_error(it->second.toStdString());
  }
  co_return now;
}

QCoro::Task<void> PanelSessionNotifier::refreshPanelSections() {
  auto self = me();
  PanelState built = co_await future();
  if (!built.authenticated) co_return;
  // All three are started before the first is awaited, so they run side by side. Their failures
  // land in the state, so one failed section does not stop the others or the invalidation below.
  auto u = self->refreshPanelSection(PanelAccountData::user);
  auto s = self->refreshPanelSection(PanelAccountData::subscription);
  auto p = self->refreshPanelSection(PanelAccountData::plans);
  co_await std::move(u);
  co_await std::move(s);
  co_await std::move(p);
  if (self->isLive()) self->invalidatePanelData();
}

QCoro::Task<void> PanelSessionNotifier::updateAccountReminders(bool remindExpire, bool remindTraffic) {
  auto self = me();
  // A rejected change throws here and skips the reload. After a successful one, the sections are
  // read back from the panel instead of being edited locally.
  co_await updateReminders(self->requireClient(), remindExpire, remindTraffic);
  co_await self->refreshPanelSections();
}

QCoro::Task<std::string> PanelSessionNotifier::resetPanelSubscriptionUrl() {
  auto self = me();
  std::string url = co_await resetSubscriptionUrl(self->requireClient());
  // The new URL is returned only after the reload has settled, and a failed reload does not
  // withhold it, because section failures are not thrown.
  co_await self->refreshPanelSections();
  co_return url;
}

// The new password comes first. Both are plain strings, so swapped arguments would compile.
QCoro::Task<void> PanelSessionNotifier::changeAccountPassword(std::string newPassword, std::string oldPassword) {
  auto self = me();
  co_await changePanelPassword(self->requireClient(), std::move(newPassword), std::move(oldPassword));
  if (self->isLive()) self->ref().invalidate(loginDevicesProvider);
}

QCoro::Task<void> PanelSessionNotifier::createPanelTicket(std::int64_t level, std::string message,
                                                          std::string subject) {
  auto self = me();
  // The endpoint takes the subject before the message and the level last, the reverse of this
  // method's parameters.
  co_await createSupportTicket(self->requireClient(), std::move(subject), std::move(message), level);
  if (self->isLive()) self->ref().invalidate(supportTicketsProvider);
}

QCoro::Task<void> PanelSessionNotifier::replyPanelTicket(std::int64_t id, std::string message) {
  auto self = me();
  co_await replySupportTicket(self->requireClient(), id, std::move(message));
  if (!self->isLive()) co_return;
  // A reply changes both the list and the single ticket, which are separate providers;
  // invalidating one would leave the other with the old content.
  self->ref().invalidate(supportTicketsProvider);
  self->ref().invalidate(supportTicketProvider(id));
}

QCoro::Task<void> PanelSessionNotifier::closePanelTicket(std::int64_t id) {
  auto self = me();
  co_await closeSupportTicket(self->requireClient(), id);
  if (!self->isLive()) co_return;
  self->ref().invalidate(supportTicketsProvider);
  self->ref().invalidate(supportTicketProvider(id));
}

// Uses the notifier only before the wait, so the reference need not stay valid while the request
// runs.
QCoro::Task<PanelPlan> fetchPlanById(PanelSessionNotifier& notifier, std::int64_t id) {
  PanelApiClientPtr client = notifier.client();
  if (!client)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  PanelPlan plan = co_await requestPlanById(std::move(client), id);
  co_return plan;
}

QCoro::Task<void> PanelSessionNotifier::signInToPanel(std::string email, std::string password) {
  auto self = me();
  // Waits for the build first: a build still running would otherwise be overtaken by the new
  // generation. It also supplies the guest configuration for the signed-in state.
  PanelState built = co_await future();
  PanelAuthToken token = co_await panelLogin(self->requireClient(), std::move(email), std::move(password));
  co_await self->completePanelAuthentication(std::move(token.authData), built.guestConfig);
}

QCoro::Task<void> PanelSessionNotifier::signUpToPanel(std::string email, std::string password,
                                                      std::string emailCode, std::string inviteCode) {
  auto self = me();
  PanelState built = co_await future();
  // The endpoint wants the e-mail code and invite code before the password, unlike this method;
  // all four are strings, so the compiler would not notice a mix-up.
  PanelAuthToken token = co_await panelRegister(self->requireClient(), std::move(email), std::move(emailCode),
                                                std::move(inviteCode), std::move(password));
  co_await self->completePanelAuthentication(std::move(token.authData), built.guestConfig);
}

QCoro::Task<void> PanelSessionNotifier::completePanelAuthentication(std::string auth, GuestConfig guest) {
  auto self = me();
  // Taken before the auth is stored, so loads of the previous session cannot publish while this
  // sign-in is under way.
  const std::uint64_t g = ++generation_;
  co_await self->applySignedInSession(std::move(auth), g);
  if (!self->isGeneration(g)) co_return;
  self->guestConfigLoaded_ = true;
  // Without this, loadMarkedSections would join the previous session's loads, whose results are
  // dropped, and the new sections would stay marked.
  self->inFlight_.clear();
  self->sectionFailures_.clear();
  // Must come before loadMarkedSections, which finds its work in the marks of the current state.
  self->publish(signedInPanelState(guest, self->config_));
  sessionLog("Panel authentication saved; loading account sections");
  self->loadMarkedSections();
}

QCoro::Task<void> PanelSessionNotifier::applySignedInSession(std::string auth, std::uint64_t g) {
  auto self = me();
  // Remembered before the wait, to compare the old account with the new one below.
  const std::optional<std::string> previous = accountKey_;
  const std::string key = panelAccountKey(config_, auth);
  // Stored first: if the write throws, the client, auth value and account key are unchanged.
  co_await store_->writeStoredAuth(config_, auth);
  if (!self->isGeneration(g)) co_return;
  if (self->client_) self->client_->setAuthValue(auth);
  self->authValue_ = auth;
  self->accountKey_ = key;
  // Signing in again to the same account keeps its snapshot; only a different account's is
  // removed.
  if (previous && *previous != key) self->scheduleSnapshotClear(*previous);
  self->ref().invalidate(hasPanelSessionProvider);
}

QCoro::Task<void> PanelSessionNotifier::endPanelSession() {
  auto self = me();
  const std::uint64_t g = ++generation_;
  // The key and auth value are taken away before any wait, so a refresh requested during the
  // sign-out returns at once.
  const std::optional<std::string> previous = std::exchange(accountKey_, std::nullopt);
  authValue_.reset();
  if (previous) scheduleSnapshotClear(*previous);
  inFlight_.clear();
  sectionFailures_.clear();
  // Copied before the wait, so the sign-in screen keeps the registration settings already known.
  GuestConfig guest = currentValue() ? currentValue()->guestConfig : GuestConfig{};
  std::exception_ptr failure;
  try {
    co_await self->signOutOfPanel();
  } catch (...) {
    failure = std::current_exception();
  }
  // The signed-out state is published even when clearing the store failed; the failure is passed
  // on afterwards. If a new sign-in began meanwhile, its state is left as it is.
  if (self->isGeneration(g)) {
    self->publish(self->signedOutState(true, std::move(guest)));
    self->invalidatePanelData();
    // A restored session can end before its guest configuration arrived. The session is then built
    // again, which fetches it on the signed-out path.
    if (!self->guestConfigLoaded_) self->ref().invalidate(panelSessionProvider);
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PanelSessionNotifier::signOutOfPanel() {
  auto self = me();
  // Dropped from the client before the store is touched, so the client no longer holds it during
  // the wait.
  if (client_) client_->setAuthValue(std::nullopt);
  std::exception_ptr failure;
  try {
    co_await store_->clearStoredAuth(config_);
  } catch (...) {
    failure = std::current_exception();
  }
  // Done whether or not the clearing worked, so that the flag is read again from what the store
  // really holds.
  if (self->isLive()) self->ref().invalidate(hasPanelSessionProvider);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PanelSessionNotifier::recoverPanelSession() {
  auto self = me();
  if (!isLive() || !state().hasError()) co_return;
  try {
    // Applies only to a failed restore; with another error or a working session the call returns
    // and changes nothing.
    std::rethrow_exception(state().error());
  } catch (const SessionRestoreError&) {
  } catch (...) {
    co_return;
  }
  const std::uint64_t g = ++generation_;
  authValue_.reset();
  inFlight_.clear();
  if (client_) client_->setAuthValue(std::nullopt);
  const ServiceConfig config = config_;
  GuestConfig guest;
  try {
    co_await self->store_->recoverStoredAuth(config);
    guest = co_await fetchGuestConfig(self->requireClient());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // Either step can fail, and then the restore error is put back, so recovery can be tried again
    // from the start. The caller gets the actual failure instead.
    if (self->isGeneration(g)) self->setError(std::make_exception_ptr(SessionRestoreError()));
    sessionLog("Panel session recovery failed type=" + errorTypeName(failure), models::LogLevel::warning);
    std::rethrow_exception(failure);
  }
  if (!self->isGeneration(g)) co_return;
  self->guestConfigLoaded_ = true;
  self->publish(self->signedOutState(hasValidApiBaseUrl(config), std::move(guest)));
  self->ref().invalidate(hasPanelSessionProvider);
  sessionLog("Panel session recovery ready for explicit login");
}

void PanelSessionNotifier::invalidatePanelData() {
  // The Ref can be used only while the notifier is live, and callers may arrive here after a wait.
  if (!isLive()) return;
  state::Ref r = ref();
  // The account data the session reloads when the account changes, in this order.
  r.invalidate(panelOrdersProvider);
  r.invalidate(panelNoticesProvider);
  r.invalidate(knowledgeArticlesProvider);
  r.invalidate(supportTicketsProvider);
  r.invalidate(inviteOverviewProvider);
  r.invalidate(paymentMethodsProvider);
  r.invalidate(trafficLogProvider);
  r.invalidate(panelStatsProvider);
  r.invalidate(commissionRecordsProvider);
  r.invalidateFamily(commissionPageProvider);
  r.invalidate(loginDevicesProvider);
}

void PanelSessionNotifier::runSnapshotOperation(std::string name, std::function<QCoro::Task<void>()> action) {
  // Each operation makes its own signal the new tail and waits for the one before. With a finished
  // tail, a write starts at once; a clear queued next waits for the write's signal, so the two
  // cannot overlap or swap.
  auto previous = std::exchange(snapshotTail_, state::Signal::make());
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's frame. Captures would be gone with the temporary lambda after the first
  // suspension.
  [](std::shared_ptr<state::Signal> previous, std::shared_ptr<state::Signal> mine, std::string name,
     std::function<QCoro::Task<void>()> action) -> QCoro::Task<void> {
    state::Signal::Awaiter turn(previous, nullptr, std::nullopt);
    co_await turn;
    try {
      co_await action();
    } catch (...) {
      sessionLog("Panel subscription snapshot " + name + " failed type=" + errorTypeName(std::current_exception()),
          models::LogLevel::warning);
    }
    // Reached after a failure too; otherwise one failed operation would block the rest of the
    // queue.
    mine->complete({});
  }(std::move(previous), snapshotTail_, std::move(name), std::move(action));
}

void PanelSessionNotifier::scheduleSnapshotWrite(PanelSubscription subscription, std::uint64_t g) {
  if (!accountKey_ || !snapshots_) return;
  const std::string key = *accountKey_;
  std::weak_ptr<PanelSessionNotifier> weak = me();
  const SubscriptionSnapshotStore store = *snapshots_;
  runSnapshotOperation("write", [weak, key, subscription, g, store]() -> QCoro::Task<void> {
    auto self = weak.lock();
    // Checked when the turn comes, not when queued: a sign-out or account change in between makes
    // this write pointless, and it could bring back a snapshot just cleared.
    if (!self || !self->isPanelSessionCurrent(g) || self->accountKey_ != key) co_return;
    // A subscription with nothing to show removes the snapshot. Enabled without a plan, a
    // transferEnable of 0 clears it and 1 writes it; a disabled one is cleared whatever else it
    // holds.
    if (!subscription.enabled || (!subscription.plan && subscription.transferEnable < 1))
      co_await store.clearSubscriptionSnapshot(key);
    else
      co_await store.writeSubscriptionSnapshot(key, subscription);
    sessionLog("Panel subscription display snapshot updated");
  });
}

void PanelSessionNotifier::scheduleSnapshotClear(std::string key) {
  if (!snapshots_) return;
  const SubscriptionSnapshotStore store = *snapshots_;
  // Has no generation check, unlike the write, because it must still run after its session has
  // ended. It holds the store and key itself and does not need the notifier.
  runSnapshotOperation("clear", [store, key]() -> QCoro::Task<void> { co_await store.clearSubscriptionSnapshot(key); });
}

void PanelSessionNotifier::restoreSubscriptionSnapshot(std::string key, std::uint64_t g) {
  if (!snapshots_) return;
  [](std::shared_ptr<PanelSessionNotifier> self, std::shared_ptr<state::Signal> queued, std::string key,
     std::uint64_t g, SubscriptionSnapshotStore store) -> QCoro::Task<void> {
    // Waits for the operations queued so far but does not become the tail, so later writes and
    // clears do not wait for this read.
    state::Signal::Awaiter turn(queued, nullptr, std::nullopt);
    co_await turn;
    if (!self->isPanelSessionCurrent(g)) co_return;
    try {
      std::optional<PanelSubscription> snapshot = store.readSubscriptionSnapshot(key);
      const PanelState* now = self->currentValue();
      // A subscription already loaded wins over the snapshot, which could only be older.
      if (!self->isPanelSessionCurrent(g) || !snapshot || !now || now->subscription) co_return;
      PanelState next = *now;
      next.subscriptionSnapshot = std::move(snapshot);
      self->publish(std::move(next));
      sessionLog("Panel subscription display snapshot restored");
    } catch (...) {
      sessionLog("Panel subscription snapshot read failed type=" + errorTypeName(std::current_exception()),
          models::LogLevel::warning);
    }
  }(me(), snapshotTail_, std::move(key), g, *snapshots_);
}

QCoro::Task<void> retryPanelSession(state::ProviderContainer& container) {
  container.invalidate(hasPanelSessionProvider);
  container.invalidate(panelSessionProvider);
  // Both are requested before either is awaited, so they settle side by side. The container is
  // held by reference and must outlive this task.
  auto stored = state::settledValue<bool>(container, hasPanelSessionProvider);
  auto session = state::settledValue<PanelState>(container, panelSessionProvider);
  // Both settle before a failure is passed on.
  std::exception_ptr failure;
  try {
    co_await std::move(stored);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await std::move(session);
  } catch (...) {
    // When both fail, the caller gets the stored-session failure, which was recorded first.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> reloadServiceConfigAndSession(state::ProviderContainer& container,
                                                std::function<QCoro::Task<void>()> refreshServiceConfig) {
  // An exception here skips the invalidation and keeps the present session. An empty function is
  // allowed and just rebuilds. The task does not wait for the new session.
  if (refreshServiceConfig) co_await refreshServiceConfig();
  container.invalidate(hasPanelSessionProvider);
  container.invalidate(panelSessionProvider);
}

const state::AsyncNotifierProvider<PanelSessionNotifier> panelSessionProvider("panelSessionProvider",
                                                                             state::Lifetime::kept,
                                                                             panelSessionRetry);

// Answers from the store alone, without asking the panel, so true means that an auth value is
// stored and not that the panel still accepts it. Sign-in, sign-out and recovery invalidate it
// after changing the store.
const state::FutureProvider<bool> hasPanelSessionProvider(
    "hasPanelSessionProvider", state::Lifetime::kept,
    [](state::Ref& ref) -> QCoro::Task<bool> {
      const ServiceConfig config = ref.watch(serviceConfigProvider);
      if (!hasValidApiBaseUrl(config)) co_return false;
      auto store = ref.watch(panelSessionStoreProvider);
      std::optional<std::string> stored = co_await restoreStoredAuth(std::move(store), config);
      // An empty stored value counts as none, matching the test in buildAsync.
      co_return stored && !stored->empty();
    },
    state::ChangeRule::byValue, panelSessionRetry);

}  // namespace tarvolen::account
