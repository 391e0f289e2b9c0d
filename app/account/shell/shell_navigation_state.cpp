/*
 * Keeps a snapshot of the navigation and settings providers and derives from it what the bar and
 * the rail show. Provider changes request a rebuild, which copies the values and emits one signal
 * shared by the properties. Page selection goes the other way: it writes the page label provider
 * and leaves the members alone, so the display follows through the next rebuild. Without a
 * container the object stays at its default values and the setters do nothing.
 */
#include "app/account/shell/shell_navigation_state.h"

#include "app/l10n/app_localizations.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/navigation.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/messages_singleton.h"

namespace tarvolen::account {

using models::PageLabel;

QString navigationLabelText(PageLabel label) {
  const l10n::AppLocalizations m;
  switch (label) {
    case PageLabel::dashboard: return m.home();
    case PageLabel::plans: return m.plans();
    case PageLabel::account: return m.mine();
    case PageLabel::tools: return m.tools();
    default: break;
  }
  // Labels without a case here use their enum name as the key for the text lookup.
  return ui_kit::uiText(QString::fromLatin1(models::valueName(label).data(),
                                            static_cast<qsizetype>(models::valueName(label).size())));
}

QString navigationIcon(PageLabel label) {
  switch (label) {
    case PageLabel::dashboard: return QStringLiteral("⌂");
    case PageLabel::plans: return QStringLiteral("▭");
    case PageLabel::account: return QStringLiteral("◯");
    case PageLabel::tools: return QStringLiteral("⚙");
    default: break;
  }
  return QStringLiteral("•");
}

QString navigationSelectedIcon(PageLabel label) {
  switch (label) {
    case PageLabel::dashboard: return QStringLiteral("⌂");
    case PageLabel::plans: return QStringLiteral("▬");
    case PageLabel::account: return QStringLiteral("◯");
    default: break;
  }
  return QStringLiteral("●");
}

namespace {
// A function-local static is constructed on first use, so installing the handler does not depend
// on the order of static initialisation.
std::function<QCoro::Task<void>()>& closeHandler() {
  static std::function<QCoro::Task<void>()> h;
  return h;
}
}  // namespace

void setShellWindowCloseHandler(std::function<QCoro::Task<void>()> handler) { closeHandler() = std::move(handler); }

ShellNavigationState::ShellNavigationState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  bind();
}

ShellNavigationState::ShellNavigationState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  bind();
}

void ShellNavigationState::bind() {
  if (!container_) return;
  // Listeners only request a rebuild through the queue helper; they do not read the providers from
  // inside the notification.
  auto again = [this](const auto&, const auto&) { rebuildSoon_.request(); };
  subscriptions_.push_back(container_->listen<models::NavigationState>(state::navigationStateProvider, again));
  subscriptions_.push_back(container_->listen<models::AppSettingProps>(state::appSettingProvider, again));
  // The first rebuild is direct, so the properties hold real values as soon as the constructor
  // returns.
  rebuild();
}

void ShellNavigationState::rebuild() {
  if (!container_) return;
  const models::NavigationState nav = container_->read(state::navigationStateProvider);
  // Copied, so that the getters work on one consistent set until the next rebuild.
  items_.assign(nav.navigationItems.begin(), nav.navigationItems.end());
  pageLabel_ = nav.pageLabel;
  mobile_ = nav.viewMode == models::ViewMode::mobile;
  currentIndex_ = static_cast<int>(nav.currentIndex);
  animate_ = container_->read(state::appSettingProvider).isAnimateToPage;
  emit changed();
}

QVariantMap ShellNavigationState::entry(const models::NavigationItem& item) const {
  const auto name = models::valueName(item.label);
  return {{QStringLiteral("label"), QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()))},
          {QStringLiteral("text"), navigationLabelText(item.label)},
          {QStringLiteral("icon"), navigationIcon(item.label)},
          {QStringLiteral("selectedIcon"), navigationSelectedIcon(item.label)},
          {QStringLiteral("keep"), item.keep}};
}

QVariantList ShellNavigationState::barItems() const {
  QVariantList out;
  for (const auto& item : items_) out << entry(item);
  return out;
}

// Skips the same label as railIndex(); the two must stay in step, or the rail would highlight the
// wrong entry.
QVariantList ShellNavigationState::railItems() const {
  QVariantList out;
  for (const auto& item : items_)
    if (item.label != PageLabel::tools) out << entry(item);
  return out;
}

// Counts positions in the rail, not in items_. With dashboard, tools, account and account current,
// the bar position is 2 but the result is 1, because tools is passed over without counting. When
// tools is the current page nothing matches and the result is -1.
int ShellNavigationState::railIndex() const {
  int i = 0;
  for (const auto& item : items_) {
    if (item.label == PageLabel::tools) continue;
    if (item.label == pageLabel_) return i;
    ++i;
  }
  return -1;
}

QString ShellNavigationState::pageLabel() const {
  const auto name = models::valueName(pageLabel_);
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

// The text is matched exactly against the enum's value names; an unknown name is ignored and the
// page stays.
void ShellNavigationState::selectPage(const QString& label) {
  if (!container_) return;
  for (PageLabel l : models::enumValues<PageLabel>())
    if (label == QLatin1String(models::valueName(l).data(), static_cast<qsizetype>(models::valueName(l).size()))) {
      if (container_->read(state::currentPageLabelProvider) != l)
        container_->notifier(state::currentPageLabelProvider)->setState(l);
      return;
    }
}

bool ShellNavigationState::handleShellBack(bool innerCanGoBack) {
  // With an inner page to close, nothing happens here and the caller closes it. The handler's task
  // is started and left to run, so the return does not wait for the window.
  if (!innerCanGoBack && closeHandler()) {
    auto running = closeHandler()();
    (void)running;
  }
  return false;
}

void ShellNavigationState::setContentWidth(double contentWidth) {
  if (!container_) return;
  const double view = container_->read(state::viewSizeProvider).width;
  // For a view 1000 wide and content 920 wide this stores 80. Content reported wider than the
  // view, as can happen when the two sizes are not updated together, gives 0 and not a negative
  // width.
  container_->notifier(state::sideWidthProvider)->setState(std::max(0.0, view - contentWidth));
}

}  // namespace tarvolen::account
