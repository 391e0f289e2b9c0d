/*
 * Turns the stored proxies style into sections of chips for QML and turns a tapped chip back into
 * a stored value. No copy of the style is kept here: sections() reads it anew at each call, and
 * choose() writes through the provider's notifier. The listener set up in bind() closes the circle
 * by emitting changed, on which QML reads the sections again. Chip values cross to QML and back as
 * the integers of the enumerators.
 */
#include "app/screens/proxies/proxies_settings_state.h"

#include "app/l10n/app_localizations.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::screens::proxies {

namespace {

const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }

QVariantMap chip(int value, const QString& label, const QString& icon, bool selected) {
  return {{QStringLiteral("value"), value},
          {QStringLiteral("label"), label},
          {QStringLiteral("icon"), icon},
          {QStringLiteral("selected"), selected}};
}

QVariantMap section(const QString& field, const QString& title, QVariantList chips) {
  return {{QStringLiteral("field"), field}, {QStringLiteral("title"), title}, {QStringLiteral("chips"), chips}};
}

// The chips of an enumeration in its declaration order, with one label (and optional icon) per value.
template <class E>
QVariantList chipsOf(E now, const QStringList& labels, const QStringList& icons = {}) {
  QVariantList out;
  int i = 0;
  // Labels and icons are paired with the values by position. QStringList::value gives an empty
  // string past the end, so the icons may be left out altogether.
  for (auto v : models::enumValues<E>()) {
    out << chip(static_cast<int>(v), labels.value(i), icons.value(i), v == now);
    ++i;
  }
  return out;
}

// Searches the declared values instead of casting, so an integer from QML that matches none of
// them gives nullopt and not an invalid enumerator.
template <class E>
std::optional<E> enumAt(int value) {
  for (auto v : models::enumValues<E>())
    if (static_cast<int>(v) == value) return v;
  return std::nullopt;
}

}  // namespace

ProxiesSettingsState::ProxiesSettingsState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  bind();
}

ProxiesSettingsState::ProxiesSettingsState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  bind();
}

void ProxiesSettingsState::bind() {
  // With no container the object stays inert: nothing is listened to, sections() is empty and
  // choose() returns false.
  if (!container_) return;
  subscriptions_.push_back(container_->listen<models::ProxiesStyleProps>(
      state::proxiesStyleSettingProvider, [this](const auto&, const auto&) { emit changed(); }));
}

QString ProxiesSettingsState::title() const { return texts().settings(); }

QVariantList ProxiesSettingsState::sections() const {
  if (!container_) return {};
  const auto s = container_->read(state::proxiesStyleSettingProvider);
  using models::ProxiesSortType;
  QVariantList out;
  // chipsOf follows the declaration order of the enumeration, so these labels must keep that
  // order; a reordered enumeration would put the wrong label on a value.
  out << section(QStringLiteral("type"), texts().style(),
                 chipsOf(s.type, {texts().tab(), texts().list()},
                         {QStringLiteral("view_carousel"), QStringLiteral("view_list")}));
  // Each sort chip names its own value, so the order on screen does not depend on the declaration
  // order.
  out << section(QStringLiteral("sortType"), texts().sort(),
                 {chip(static_cast<int>(ProxiesSortType::none), texts().defaultText(), QStringLiteral("sort"),
                       s.sortType == ProxiesSortType::none),
                  chip(static_cast<int>(ProxiesSortType::delay), texts().delay(), QStringLiteral("network_ping"),
                       s.sortType == ProxiesSortType::delay),
                  chip(static_cast<int>(ProxiesSortType::name), texts().name(), QStringLiteral("sort_by_alpha"),
                       s.sortType == ProxiesSortType::name)});
  out << section(QStringLiteral("layout"), texts().layout(), chipsOf(s.layout, {texts().loose(), texts().standard(), texts().tight()}));
  out << section(QStringLiteral("cardType"), texts().size(), chipsOf(s.cardType, {texts().expand(), texts().shrink(), texts().min()}));
  // Leaving the list style only hides this section; the stored icon style is not touched.
  if (s.type == models::ProxiesType::list) {
    using models::ProxiesIconStyle;
    out << section(QStringLiteral("iconStyle"), texts().iconStyle(),
                   {chip(static_cast<int>(ProxiesIconStyle::none), texts().none(), {}, s.iconStyle == ProxiesIconStyle::none),
                    chip(static_cast<int>(ProxiesIconStyle::standard), texts().standard(), {},
                         s.iconStyle == ProxiesIconStyle::standard),
                    chip(static_cast<int>(ProxiesIconStyle::icon), texts().onlyIcon(), {},
                         s.iconStyle == ProxiesIconStyle::icon)});
  }
  return out;
}

bool ProxiesSettingsState::choose(const QString& field, int value) {
  if (!container_) return false;
  auto notifier = container_->notifier(state::proxiesStyleSettingProvider);
  // Shared by all fields: it takes a pointer to the member and the parsed value. A value that did
  // not parse leaves the style as it is and reports false.
  auto set = [&](auto member, auto parsed) {
    if (!parsed) return false;
    return notifier->updateStateIfChanged([&](const models::ProxiesStyleProps& s) {
      return s.copyWith(member, *parsed);
    });
  };
  using P = models::ProxiesStyleProps;
  // These names must match the ones sections() hands out as "field"; any other name falls through
  // to false.
  if (field == QLatin1String("type")) return set(&P::type, enumAt<models::ProxiesType>(value));
  if (field == QLatin1String("sortType")) return set(&P::sortType, enumAt<models::ProxiesSortType>(value));
  if (field == QLatin1String("layout")) return set(&P::layout, enumAt<models::ProxiesLayout>(value));
  if (field == QLatin1String("cardType")) return set(&P::cardType, enumAt<models::ProxyCardType>(value));
  if (field == QLatin1String("iconStyle")) return set(&P::iconStyle, enumAt<models::ProxiesIconStyle>(value));
  return false;
}

}  // namespace tarvolen::screens::proxies
