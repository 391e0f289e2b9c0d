/*
 * Drives the support ticket list and the conversation of a single ticket. Neither page state keeps
 * ticket data of its own: the getters read the container's providers, and a provider change is
 * passed on through changedSoon_. The list asks for a draft and creates the ticket, or makes a
 * conversation state that lives as long as its sheet. The conversation reloads its ticket on a
 * repeating timer, skipping a turn while a reply or another reload runs. Coroutines can outlast
 * their page, so they work on copies and check alive_ before touching members after a wait.
 */
#include "app/account/screens/tickets/support_tickets_state.h"

#include <QPointer>

#include "app/account/api/panel_error.h"
#include "app/account/panel_ops.h"
#include "app/account/session/panel_data_providers.h"
#include "app/account/session/panel_session.h"
#include "app/account/session/session_store.h"
#include "app/l10n/app_localizations.h"
#include "app/state/container/async_notifier.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::account {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The error's text form: a panel error's message, else what the error says.
QString failureText(const std::exception_ptr& error) {
  // Rethrowing is the way to get at the type behind an exception_ptr, which must not be null.
  // PanelApiError is caught ahead of std::exception so that its own message() is used; a thrown
  // value of neither type ends in the fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const PanelApiError& e) {
    return q(e.message());
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

QString dayOf(const std::optional<QDateTime>& t) { return t ? dateText(*t) : QString(); }

void ticketLog(const QString& line, models::LogLevel level) {
  state::AppLogger::instance().logAppMessage(line, level);
}

const QString kTicketSheet = QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Support/SupportTicketPage.qml");
const QString kCreateDialog = QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Support/CreateTicketDialog.qml");

}  // namespace

QString ticketStatusText(const SupportTicket& ticket) {
  const l10n::AppLocalizations m;
  // The closed flag decides first; a closed ticket's reply flag is not looked at.
  if (ticket.statusFlag) return m.ticketClosed();
  return ticket.replyStatusFlag ? m.ticketAwaitingReply() : m.ticketOpen();
}

bool canSubmitTicket(const QString& subject, const QString& message) {
  // Tests the trimmed texts, the form in which runCreateFlow sends them, so a subject of blanks
  // alone does not pass.
  return !subject.trimmed().isEmpty() && !message.trimmed().isEmpty();
}

// The list page.

SupportTicketsPageState::SupportTicketsPageState(state::ProviderContainer& container, Hooks hooks, QObject* parent)
    : QObject(parent), container_(container), hooks_(std::move(hooks)) {
  if (!hooks_.notice) hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!hooks_.askTicket)
    hooks_.askTicket = [self = QPointer<QObject>(this)]() -> QCoro::Task<std::optional<TicketDraft>> {
      // `self` is read before the co_await; after it the coroutine works on the dialog's answer
      // alone.
      QVariantMap props{{QStringLiteral("checker"), QVariant::fromValue<QObject*>(self.data())}};
      const auto r = co_await ui_kit::showAppDialog(QUrl(kCreateDialog), std::move(props));
      if (!r) co_return std::nullopt;
      const QVariantMap m = r->toMap();
      // A missing "submitted" reads as false, so an answer without it counts as cancelled.
      if (!m.value(QStringLiteral("submitted")).toBool()) co_return std::nullopt;
      co_return TicketDraft{m.value(QStringLiteral("subject")).toString(), m.value(QStringLiteral("message")).toString(),
                            m.value(QStringLiteral("level")).toLongLong()};
    };
  if (!hooks_.openConversation) {
    // The container is captured instead of the list page, as the conversation needs nothing from
    // the page. It has to outlive the open sheet.
    state::ProviderContainer* c = &container_;
    hooks_.openConversation = [c](std::int64_t id) -> QCoro::Task<void> {
      // Made without a parent, so this coroutine owns it and releases it once the sheet has
      // closed. The QPointer turns null if something else deletes it earlier.
      QPointer<SupportTicketPageState> page = new SupportTicketPageState(*c, id);
      QVariantMap props{{QStringLiteral("conversation"), QVariant::fromValue<QObject*>(page.data())}};
      co_await ui_kit::showBottomSheet(QUrl(kTicketSheet), std::move(props));
      if (page) page->deleteLater();
    };
  }
  subscriptions_.push_back(container_.listen<state::AsyncValue<std::vector<SupportTicket>>>(
      supportTicketsProvider, [this](const auto&, const auto&) { changedSoon_.request(); }));
}

SupportTicketsPageState::~SupportTicketsPageState() = default;

QString SupportTicketsPageState::body() const {
  const auto v = container_.read(supportTicketsProvider);
  // An error wins over a list still held, and tickets() follows the same rule, so "failed" goes
  // with no rows.
  if (v.hasError()) return QStringLiteral("failed");
  if (!v.valueOrNull()) return QStringLiteral("loading");
  return v.valueOrNull()->empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QString SupportTicketsPageState::errorText() const {
  const auto v = container_.read(supportTicketsProvider);
  return v.hasError() ? panelErrorText(v.error()) : QString();
}

QVariantList SupportTicketsPageState::tickets() const {
  QVariantList out;
  const auto v = container_.read(supportTicketsProvider);
  if (v.hasError() || !v.valueOrNull()) return out;
  for (const auto& t : *v.valueOrNull()) {
    out.push_back(QVariantMap{{QStringLiteral("id"), qint64(t.id)},
                              {QStringLiteral("subject"), q(t.subject)},
                              {QStringLiteral("date"), dayOf(t.createdAt)},
                              {QStringLiteral("status"), ticketStatusText(t)},
                              {QStringLiteral("closed"), t.statusFlag}});
  }
  return out;
}

void SupportTicketsPageState::retry() { container_.invalidate(supportTicketsProvider); }

// Dropping a QCoro task does not stop it; the flow runs on after this returns.
void SupportTicketsPageState::createTicket() { auto run = runCreateFlow(); }

void SupportTicketsPageState::openTicket(qint64 id) { auto run = hooks_.openConversation(id); }

QCoro::Task<void> SupportTicketsPageState::runCreateFlow() {
  // Copies for the time after the dialog, when the page may be gone. The copy of the hook also
  // keeps its captures alive while its coroutine is suspended.
  auto ask = hooks_.askTicket;
  auto notice = hooks_.notice;
  state::ProviderContainer* c = &container_;
  const std::optional<TicketDraft> draft = co_await ask();
  if (!draft) co_return;
  const QString subject = draft->subject.trimmed();
  const QString message = draft->message.trimmed();
  try {
    auto session = c->notifier(panelSessionProvider);
    // The order here is level, message, subject, unlike TicketDraft's subject, message, level.
    // Both texts are strings, so a swap would compile.
    co_await session->createPanelTicket(draft->level, message.toStdString(), subject.toStdString());
    notice(l10n::AppLocalizations().ticketCreated());
  } catch (...) {
    notice(failureText(std::current_exception()));
  }
}

// The conversation.

SupportTicketPageState::SupportTicketPageState(state::ProviderContainer& container, std::int64_t ticketId,
                                               Hooks hooks, QObject* parent)
    : QObject(parent), container_(container), id_(ticketId), hooks_(std::move(hooks)) {
  if (!hooks_.notice) hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  // The refresh comes first: on a first open it is the ticket's first load.
  auto first = refreshTicketInBackground();
  subscriptions_.push_back(container_.listen<state::AsyncValue<SupportTicket>>(
      supportTicketProvider(id_), [this](const auto&, const auto&) { changedSoon_.request(); }));
  scheduleRefresh();
}

// The flag is cleared first, for coroutines still waiting and for a timer callback holding a copy.
// A timer_ of 0 means that no timer is set.
SupportTicketPageState::~SupportTicketPageState() {
  *alive_ = false;
  if (timer_) clock_->cancelTimer(timer_);
}

// Sets one timer, whose callback sets the next before it starts the reload. Turns thus keep their
// period however long a load takes, and one that finds the last reload still running is skipped.
// The callback tests its own copy of the flag before it touches a member.
void SupportTicketPageState::scheduleRefresh() {
  timer_ = clock_->startTimer(kTicketRefreshPeriod, [this, alive = alive_] {
    if (!*alive) return;
    timer_ = 0;
    scheduleRefresh();
    auto run = refreshTicketInBackground();
  });
}

// Without a value the getters built on this fall back to an empty subject, not closed, and no
// messages.
std::optional<SupportTicket> SupportTicketPageState::ticket() const {
  const auto v = container_.read(supportTicketProvider(id_));
  return v.value();
}

QString SupportTicketPageState::body() const {
  const auto v = container_.read(supportTicketProvider(id_));
  // A value without an error keeps the conversation on screen, also during a reload; with an error
  // the page shows "failed" even if an older value is held.
  if (v.valueOrNull() && !v.hasError()) return QStringLiteral("ticket");
  if (v.hasError()) return QStringLiteral("failed");
  return QStringLiteral("loading");
}

QString SupportTicketPageState::errorText() const {
  const auto v = container_.read(supportTicketProvider(id_));
  return v.hasError() ? panelErrorText(v.error()) : QString();
}

QString SupportTicketPageState::subject() const {
  const auto t = ticket();
  return t ? q(t->subject) : QString();
}

bool SupportTicketPageState::closed() const {
  const auto t = ticket();
  return t && t->statusFlag;
}

QVariantList SupportTicketPageState::messages() const {
  QVariantList out;
  const auto t = ticket();
  if (!t) return out;
  for (const auto& m : t->messages)
    out.push_back(QVariantMap{{QStringLiteral("userId"), q(m.userId)},
                              {QStringLiteral("message"), q(m.message)},
                              {QStringLiteral("isMe"), m.isMe},
                              {QStringLiteral("date"), m.createdAt ? dateText(*m.createdAt) : QString()}});
  return out;
}

void SupportTicketPageState::setReplyText(const QString& text) {
  // Setting the same text again emits nothing, which ends the round trip of a field bound both
  // ways.
  if (text == replyText_) return;
  replyText_ = text;
  emit replyTextChanged();
}

void SupportTicketPageState::retry() { container_.invalidate(supportTicketProvider(id_)); }

void SupportTicketPageState::sendReply() { auto run = sendReplyNow(); }

void SupportTicketPageState::closeTicket() { auto run = closeTicketNow(); }

QCoro::Task<void> SupportTicketPageState::sendReplyNow() {
  const QString text = replyText_.trimmed();
  // A second call while a reply is under way does nothing, so a double press sends one reply.
  if (text.isEmpty() || sending_) co_return;
  auto alive = alive_;
  auto notice = hooks_.notice;
  // Set before the first wait: it refuses further replies and holds back the background reload.
  sending_ = true;
  emit sendingChanged();
  try {
    auto session = container_.notifier(panelSessionProvider);
    co_await session->replyPanelTicket(id_, text.toStdString());
    if (*alive) setReplyText(QString());
  } catch (...) {
    // The field keeps the text.
    notice(failureText(std::current_exception()));
  }
  // Reached after success and failure alike, so a failed reply can be sent again.
  if (!*alive) co_return;
  sending_ = false;
  emit sendingChanged();
}

// No member is read after the co_await, so the copied notice is enough and alive_ is not needed.
// Success gives no notice.
QCoro::Task<void> SupportTicketPageState::closeTicketNow() {
  auto notice = hooks_.notice;
  try {
    auto session = container_.notifier(panelSessionProvider);
    co_await session->closePanelTicket(id_);
  } catch (...) {
    notice(failureText(std::current_exception()));
  }
}

QCoro::Task<void> SupportTicketPageState::refreshTicketInBackground() {
  // One reload at a time, and none while a reply is being sent.
  if (!*alive_ || refreshing_ || sending_) co_return;
  auto alive = alive_;
  refreshing_ = true;
  const std::int64_t id = id_;
  try {
    // Invalidated before the wait is set up, so that the wait is for the new load and not for the
    // value held until now.
    container_.invalidate(supportTicketProvider(id));
    auto settled = state::settledValue<SupportTicket>(container_, supportTicketProvider(id));
    const SupportTicket t = co_await std::move(settled);
    const std::size_t n = t.messages.size();
    // Logs changes in the count, not every turn: after a logged 3, another 3 is silent and a 4 is
    // logged.
    if (*alive && lastMessageCount_ != n) {
      ticketLog(QStringLiteral("Panel ticket refreshed: id=%1, messages=%2").arg(id).arg(n), models::LogLevel::info);
      lastMessageCount_ = n;
    }
  } catch (...) {
    // Failures go to the log without a notice, which would otherwise come back with every turn of
    // the timer.
    ticketLog(QStringLiteral("Panel ticket background refresh failed: ") +
                  QString::fromStdString(errorTypeName(std::current_exception())),
              models::LogLevel::warning);
  }
  // Runs after a failure too; a flag left set would make every later turn return early.
  if (*alive) refreshing_ = false;
}

}  // namespace tarvolen::account
