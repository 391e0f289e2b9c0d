#include "app/screens/dashboard/announcements_state.h"

#include <exception>
#include <typeinfo>

#include <QCoro/QCoroTimer>

#include "app/account/api/html_text.h"
#include "app/account/api/notice_markdown.h"
#include "app/account/notice_state_ops.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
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
  bind();
}

AnnouncementsState::~AnnouncementsState() {
  *alive_ = false;
  if (dialog_) dialog_->complete(false);
}

void AnnouncementsState::bind() {
  auto& c = *container_;
  auto again = [this](const auto&, const auto&) { changedSoon_.request(); };
  using Notices = std::optional<std::vector<PanelNotice>>;
  // Each loaded list, and each loaded notice state with the list loaded then, looks for a due pop-up.
  subscriptions_.push_back(c.listen<Notices>(account::panelNoticesProvider, [this](const auto&, const Notices& next) {
    changedSoon_.request();
    if (next) auto run = checkAnnouncementPopup(*next);
  }));
  subscriptions_.push_back(c.listen<std::optional<NoticeState>>(
      account::noticeStateProvider, [this](const auto&, const std::optional<NoticeState>& next) {
        changedSoon_.request();
        if (next)
          if (auto list = container_->read(account::panelNoticesProvider)) auto run = checkAnnouncementPopup(*list);
      }));
  subscriptions_.push_back(c.listen<state::AsyncValue<PanelState>>(account::panelSessionProvider, again));
  subscriptions_.push_back(c.listen<account::ServiceConfig>(account::serviceConfigProvider, again));
  if (auto list = c.read(account::panelNoticesProvider)) {
    auto start = [this, alive = alive_, list = *list] {
      if (*alive) auto run = checkAnnouncementPopup(list);
    };
    QMetaObject::invokeMethod(this, start, Qt::QueuedConnection);
  }
}

std::vector<PanelNotice> AnnouncementsState::notices() const {
  return container_->read(account::panelNoticesProvider).value_or(std::vector<PanelNotice>{});
}

std::optional<PanelNotice> AnnouncementsState::find(std::int64_t id) const {
  for (const auto& n : notices())
    if (n.id == id) return n;
  return std::nullopt;
}

QString AnnouncementsState::stripTitle() const {
  const auto list = container_->read(account::panelNoticesProvider);
  if (list && !list->empty()) return q(list->front().title);
  return l10n::AppLocalizations().officialClientNotice();
}

bool AnnouncementsState::hasUnread() const {
  const auto state = container_->read(account::noticeStateProvider);
  for (const auto& n : notices())
    if (!account::isNoticeRead(state, n.id)) return true;
  return false;
}

QString AnnouncementsState::centreBody() const {
  const std::optional<PanelState> panel = container_->read(account::panelSessionProvider).value();
  if (!panel || !panel->authenticated) return QStringLiteral("signIn");
  const auto list = container_->read(account::panelNoticesProvider);
  if (!list) return QStringLiteral("loading");
  return list->empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QString AnnouncementsState::baseAddress() const {
  return account::noticeBaseAddress(container_->read(account::serviceConfigProvider));
}

QVariantList AnnouncementsState::cards() const {
  const auto state = container_->read(account::noticeStateProvider);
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
  if (!n) return d;
  d[QStringLiteral("title")] = q(n->title);
  d[QStringLiteral("date")] = n->createdAt ? account::dateText(*n->createdAt) : QString();
  d[QStringLiteral("image")] = n->imageUrl.empty() ? QString() : QStringLiteral("![](") + q(n->imageUrl) + ")";
  d[QStringLiteral("content")] = q(n->content);
  return d;
}

void AnnouncementsState::markAllRead() { account::markNoticesRead(*container_, notices()); }

void AnnouncementsState::refresh() { container_->invalidate(account::panelNoticesProvider); }

void AnnouncementsState::open(qint64 id) {
  account::markNoticeRead(*container_, id);
  emit dialogRequested(id, false);
}

void AnnouncementsState::popupMarkAllRead() {
  account::markNoticesRead(*container_, popupNotices_);
  emit dialogCloseRequested();
}

void AnnouncementsState::popupMuteForThreeDays() {
  account::muteNoticePopups(*container_, clock_->now());
  emit dialogCloseRequested();
  state::GlobalAppState::instance().showNotice(l10n::AppLocalizations().announcementPopupMuted());
}

void AnnouncementsState::dialogClosed() {
  if (auto d = std::exchange(dialog_, nullptr)) d->complete(true);
}

QCoro::Task<void> AnnouncementsState::checkAnnouncementPopup(std::vector<PanelNotice> notices) {
  if (popupCheckRunning_ || notices.empty()) co_return;
  popupCheckRunning_ = true;
  auto alive = alive_;
  try {
    const std::optional<PanelState> panel = container_->read(account::panelSessionProvider).value();
    bool go = true;
    if (panel && panel->authenticated && !account::isPanelSectionReady(*panel, account::PanelAccountData::user)) {
      auto session = container_->notifier(account::panelSessionProvider);
      const PanelState fresh = co_await session->ensurePanelSection(account::PanelAccountData::user);
      go = *alive && fresh.authenticated && fresh.user.has_value();
    }
    if (go) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (go && *alive) {
      const NoticeState state = container_->read(account::noticeStateProvider).value_or(NoticeState{});
      if (auto due = account::nextPopupNotice(notices, shownPopupIds_, state, clock_->now())) {
        shownPopupIds_.insert(due->id);
        popupNotices_ = notices;
        auto closed = state::OneShot<bool>::make();
        dialog_ = closed;
        emit dialogRequested(due->id, true);
        (void)co_await closed->wait();
      }
    }
  } catch (const std::exception& e) {
    state::AppLogger::instance().logAppMessage(
        QStringLiteral("Panel announcement state unavailable: ") + QString::fromLatin1(typeid(e).name()),
        models::LogLevel::warning);
  }
  if (*alive) popupCheckRunning_ = false;
}

}  // namespace tarvolen::screens::dashboard
