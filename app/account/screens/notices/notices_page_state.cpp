/*
 * Turns the panel's notices, their read marks and the service configuration into what the Notices
 * page shows. No result is cached here: the getters read the providers afresh, and a change in one
 * of the three requests a queued changed() signal, on which QML reads again. Actions go the other
 * way, by invalidating the notice list or starting a mark-as-read operation on the container.
 */
#include "app/account/screens/notices/notices_page_state.h"

#include "app/account/api/notice_markdown.h"
#include "app/account/api/panel_error.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/session/notice_state.h"
#include "app/account/session/panel_data_providers.h"

namespace tarvolen::account {

NoticesPageState::NoticesPageState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container) {
  auto again = [this](const auto&, const auto&) { changedSoon_.request(); };
  subscriptions_.push_back(container_.listen<state::AsyncValue<std::vector<PanelNotice>>>(panelNoticesProvider, again));
  subscriptions_.push_back(container_.listen<state::AsyncValue<NoticeState>>(noticeStateProvider, again));
  subscriptions_.push_back(container_.listen<ServiceConfig>(serviceConfigProvider, again));
}

NoticesPageState::~NoticesPageState() = default;

// An error wins over a list that may still be held with it, so a failed list and a loading one
// both come back as nullopt.
std::optional<std::vector<PanelNotice>> NoticesPageState::notices() const {
  const auto v = container_.read(panelNoticesProvider);
  if (v.hasError()) return std::nullopt;
  return v.value();
}

std::optional<NoticeState> NoticesPageState::marks() const { return container_.read(noticeStateProvider).value(); }

QString NoticesPageState::body() const {
  const auto v = container_.read(panelNoticesProvider);
  if (v.hasError()) return QStringLiteral("failed");
  if (!v.valueOrNull()) return QStringLiteral("loading");
  return v.valueOrNull()->empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QString NoticesPageState::errorText() const {
  const auto v = container_.read(panelNoticesProvider);
  return v.hasError() ? panelErrorText(v.error()) : QString();
}

// One unread notice is enough: with three notices of which the first two are read, it returns true
// at the third. An empty, failed or loading list gives false.
bool NoticesPageState::markAllEnabled() const {
  const auto list = notices();
  if (!list) return false;
  const auto state = marks();
  for (const auto& n : *list)
    if (!isNoticeRead(state, n.id)) return true;
  return false;
}

QString NoticesPageState::baseAddress() const { return noticeBaseAddress(container_.read(serviceConfigProvider)); }

QVariantList NoticesPageState::cards() const {
  QVariantList out;
  const auto list = notices();
  if (!list) return out;
  // Read once before the loop, so the cards of one pass are judged against the same marks.
  const auto state = marks();
  for (const auto& n : *list) {
    QVariantMap card;
    card[QStringLiteral("id")] = qint64(n.id);
    card[QStringLiteral("title")] = QString::fromStdString(n.title);
    card[QStringLiteral("date")] = n.createdAt ? dateText(*n.createdAt) : QString();
    card[QStringLiteral("pinned")] = n.pinned;
    card[QStringLiteral("unread")] = !isNoticeRead(state, n.id);
    card[QStringLiteral("content")] = QString::fromStdString(n.content);
    out.push_back(card);
  }
  return out;
}

void NoticesPageState::retry() { container_.invalidate(panelNoticesProvider); }

// Does nothing until a list has loaded, since the operation works on the list handed to it.
void NoticesPageState::markAllRead() {
  if (auto list = notices()) startMarkNoticesRead(container_, std::move(*list));
}

void NoticesPageState::expanded(qint64 id) { startMarkNoticeRead(container_, id); }

}  // namespace tarvolen::account
