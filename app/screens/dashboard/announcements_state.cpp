/*
 * Turns the account providers' notices, read marks, session and service config into values for a
 * QML page, and runs the dialog for due pop-ups. Each value is worked out from the container when
 * read; the listeners set up in bind() announce changes and start pop-up checks. A check takes the
 * shared popup_ host along, whose show callback asks the view for a dialog and then waits on
 * dialog_. The view must call dialogClosed() when a pop-up closes, or that wait lasts until this
 * object is destroyed.
 */
#include "app/screens/dashboard/announcements_state.h"

#include <exception>
#include <typeinfo>

#include <QCoro/QCoroTimer>

#include "app/account/api/html_text.h"
#include "app/account/api/notice_markdown.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/session/notice_state.h"
#include "app/account/session/panel_data_providers.h"
#include "app/account/session/panel_session.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::screens::dashboard {

using account::NoticeState;
using account::PanelNotice;
using account::PanelState;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

AnnouncementsState::AnnouncementsState(QObject* parent)
    : AnnouncementsState(*state::qml::stateContainer(), state::appClock(), parent) {}

AnnouncementsState::AnnouncementsState(state::ProviderContainer& container, state::Clock& clock, QObject* parent)
    : QObject(parent), container_(&container), clock_(&clock) {
  // One host serves all checks of this object, so the shown ids it holds carry over from one check
  // to the next.
  popup_ = std::make_shared<account::AnnouncementPopupHost>();
  popup_->mounted = [alive = std::weak_ptr<bool>(alive_)] {
    auto a = alive.lock();
    return a && *a;
  };
  popup_->show = [this, alive = alive_](PanelNotice due, std::vector<PanelNotice> list, QString) -> QCoro::Task<void> {
    // The flag is tested before any member is touched, because the callback can outlive the page.
    if (!*alive) co_return;
    popupNotices_ = std::move(list);
    // The local copy keeps the one-shot alive through the wait, since dialogClosed() empties
    // dialog_ before completing it.
    auto closed = state::OneShot<bool>::make();
    dialog_ = closed;
    emit dialogRequested(due.id, true);
    (void)co_await closed->wait();
  };
  bind();
}

AnnouncementsState::~AnnouncementsState() {
  *alive_ = false;
  // Releases a show callback still waiting on its dialog. The flag is already false here, so code
  // that resumes sees the page as gone.
  if (dialog_) dialog_->complete(false);
}

void AnnouncementsState::bind() {
  auto& c = *container_;
  auto again = [this](const auto&, const auto&) { changedSoon_.request(); };
  using Notices = state::AsyncValue<std::vector<PanelNotice>>;
  using Marks = state::AsyncValue<NoticeState>;
  // Each loaded list, and each loaded notice state with the list loaded then, looks for a due pop-up.
  subscriptions_.push_back(c.listen<Notices>(account::panelNoticesProvider, [this](const auto&, const Notices& next) {
    changedSoon_.request();
    // The task handle is dropped on purpose: a QCoro task runs on without it.
    if (next.hasData()) auto run = checkAnnouncementPopup(*next.valueOrNull());
  }));
  subscriptions_.push_back(c.listen<Marks>(account::noticeStateProvider, [this](const auto&, const Marks& next) {
    changedSoon_.request();
    if (next.hasData())
      if (auto list = loadedNotices()) auto run = checkAnnouncementPopup(*list);
  }));
  // These two start no check: the session decides centreBody(), and the config decides
  // baseAddress() and with it the card pictures.
  subscriptions_.push_back(c.listen<state::AsyncValue<PanelState>>(account::panelSessionProvider, again));
  subscriptions_.push_back(c.listen<account::ServiceConfig>(account::serviceConfigProvider, again));
  // Covers a list that was loaded before the listeners existed. Queuing the check lets the
  // constructor return first, so the owner can connect to dialogRequested before it is emitted.
  if (auto list = loadedNotices()) {
    auto start = [this, alive = alive_, list = *list] {
      if (*alive) auto run = checkAnnouncementPopup(list);
    };
    QMetaObject::invokeMethod(this, start, Qt::QueuedConnection);
  }
}

// No value means that no list is loaded, which centreBody() tells apart from a loaded but empty
// one; notices() gives an empty vector for both.
std::optional<std::vector<PanelNotice>> AnnouncementsState::loadedNotices() const {
  const auto v = container_->read(account::panelNoticesProvider);
  if (const auto* list = v.valueOrNull()) return *list;
  return std::nullopt;
}

std::optional<NoticeState> AnnouncementsState::noticeState() const {
  return container_->read(account::noticeStateProvider).value();
}

std::vector<PanelNotice> AnnouncementsState::notices() const {
  return loadedNotices().value_or(std::vector<PanelNotice>{});
}

std::optional<PanelNotice> AnnouncementsState::find(std::int64_t id) const {
  for (const auto& n : notices())
    if (n.id == id) return n;
  return std::nullopt;
}

QString AnnouncementsState::stripTitle() const {
  const auto list = loadedNotices();
  if (list && !list->empty()) return q(list->front().title);
  return l10n::AppLocalizations().officialClientNotice();
}

bool AnnouncementsState::hasUnread() const {
  const auto state = noticeState();
  for (const auto& n : notices())
    if (!account::isNoticeRead(state, n.id)) return true;
  return false;
}

// The session is tested first, so a signed-out user gets "signIn" even while a list is held. A
// session without a value counts as signed out.
QString AnnouncementsState::centreBody() const {
  const std::optional<PanelState> panel = container_->read(account::panelSessionProvider).value();
  if (!panel || !panel->authenticated) return QStringLiteral("signIn");
  const auto list = loadedNotices();
  if (!list) return QStringLiteral("loading");
  return list->empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QString AnnouncementsState::baseAddress() const {
  return account::noticeBaseAddress(container_->read(account::serviceConfigProvider));
}

QVariantList AnnouncementsState::cards() const {
  const auto state = noticeState();
  const QString base = baseAddress();
  QVariantList out;
  for (const auto& n : notices()) {
    QVariantMap card;
    card[QStringLiteral("id")] = qint64(n.id);
    card[QStringLiteral("title")] = q(n.title);
    card[QStringLiteral("date")] = n.createdAt ? account::dateText(*n.createdAt) : QString();
    card[QStringLiteral("image")] = account::noticeImageAddress(q(n.content), base, q(n.imageUrl)).value_or(QString());
    card[QStringLiteral("plainText")] = account::htmlToPlainText(q(n.content));
    card[QStringLiteral("unread")] = !account::isNoticeRead(state, n.id);
    out.push_back(card);
  }
  return out;
}

QVariantMap AnnouncementsState::dialogFor(qint64 id) const {
  QVariantMap d;
  const auto n = find(id);
  // An unknown id, such as that of a notice dropped by a refresh, gives an empty map.
  if (!n) return d;
  d[QStringLiteral("title")] = q(n->title);
  d[QStringLiteral("date")] = n->createdAt ? account::dateText(*n->createdAt) : QString();
  // An imageUrl of "a.png" becomes "![](a.png)"; unlike in cards(), the base address plays no part
  // here.
  d[QStringLiteral("image")] = n->imageUrl.empty() ? QString() : QStringLiteral("![](") + q(n->imageUrl) + ")";
  d[QStringLiteral("content")] = q(n->content);
  return d;
}

void AnnouncementsState::markAllRead() { account::startMarkNoticesRead(*container_, notices()); }

void AnnouncementsState::refresh() { container_->invalidate(account::panelNoticesProvider); }

void AnnouncementsState::open(qint64 id) {
  account::startMarkNoticeRead(*container_, id);
  emit dialogRequested(id, false);
}

void AnnouncementsState::popupMarkAllRead() {
  // The flag comes first because dialog_ is a member of this object. dialog_ is null again once
  // dialogClosed() has run.
  auto shown = [this, alive = alive_] { return *alive && dialog_ != nullptr; };
  auto close = [this] { emit dialogCloseRequested(); };
  // Passes the list the pop-up was shown with, which a later refresh does not alter.
  auto run = account::popupMarkAllRead(*container_, popupNotices_, shown, close);
}

void AnnouncementsState::popupMuteForThreeDays() {
  auto shown = [this, alive = alive_] { return *alive && dialog_ != nullptr; };
  auto close = [this] { emit dialogCloseRequested(); };
  auto run = account::popupMuteForThreeDays(*container_, shown, close);
}

void AnnouncementsState::dialogClosed() {
  // Emptying dialog_ first makes popupShown() false before the waiting callback resumes. With no
  // pop-up waiting, as after a dialog opened from a card, this does nothing.
  if (auto d = std::exchange(dialog_, nullptr)) d->complete(true);
}

QCoro::Task<void> AnnouncementsState::checkAnnouncementPopup(std::vector<PanelNotice> notices) {
  return account::checkAnnouncementPopup(*container_, popup_, std::move(notices));
}

}  // namespace tarvolen::screens::dashboard
