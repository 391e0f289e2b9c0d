/*
 * Connects the theme page to two stored records, the theme settings and the app settings that hold
 * the locale. Reads go to the container each time and nothing is cached, while theme writes go
 * through update(), which applies a change to the provider's current record; the theme listener
 * then emits changed() and QML reads the properties again. The mark for removal is the page's own
 * state, kept here and never stored, and it changes only through setMarked(). Without a container
 * the getters answer from a default record and the writes do nothing.
 */
#include "app/settings/theme/theme_page_state.h"

#include "app/l10n/app_localizations.h"
#include "app/settings/theme/theme_colors.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/qml/variant_form.h"
#include "app/ui_kit/color/picker_layout.h"

namespace tarvolen::settings {
namespace {

const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }

// None covers three inputs alike: undefined, null, and a value that does not convert to an
// integer. select() takes none as the choice of no fixed colour, longPress() as the end of removal
// mode, and addColor() as a refusal.
std::optional<std::int64_t> colorOf(const QVariant& entry) {
  if (!entry.isValid() || entry.isNull()) return std::nullopt;
  bool ok = false;
  const qint64 v = entry.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return std::int64_t(v);
}

}  // namespace

ThemePageState::ThemePageState(QObject* parent) : QObject(parent), container_(state::qml::stateContainer()) {
  if (!container_) return;
  subscriptions_.push_back(container_->listen<models::ThemeProps>(
      state::themeSettingProvider, [this](const auto&, const auto&) { emit changed(); }));
  subscriptions_.push_back(container_->listen<models::AppSettingProps>(
      state::appSettingProvider, [this](const auto& before, const auto& now) {
        // The app settings hold more than the locale, so the two records are compared here;
        // otherwise any other setting would make QML read the language again.
        if (before.locale != now.locale) emit localeChanged();
      }));
}

ThemePageState::ThemePageState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container), ownNotices_(false) {
  // This constructor listens to the theme alone, so localeChanged() is not emitted on a change of
  // locale, and with ownNotices_ off addColor() reports through its signal without touching the
  // global state.
  subscriptions_.push_back(container_->listen<models::ThemeProps>(
      state::themeSettingProvider, [this](const auto&, const auto&) { emit changed(); }));
}

models::ThemeProps ThemePageState::props() const {
  return container_ ? container_->read(state::themeSettingProvider) : models::ThemeProps{};
}

void ThemePageState::update(const std::function<models::ThemeProps(const models::ThemeProps&)>& change) {
  if (container_) container_->notifier(state::themeSettingProvider)->updateStateIfChanged(change);
}

QVariantList ThemePageState::entries() const {
  // A variant holding nullptr reaches QML as null, while a default QVariant would arrive as
  // undefined. primaryColor() gives the same null, so the selected entry can be matched against
  // this list.
  QVariantList out{QVariant::fromValue(nullptr)};
  for (std::int64_t c : props().primaryColors) out.append(qint64(c));
  return out;
}

QVariant ThemePageState::primaryColor() const {
  const auto c = props().primaryColor;
  return c ? QVariant(qint64(*c)) : QVariant::fromValue(nullptr);
}

QString ThemePageState::themeMode() const { return state::qml::toVariant(props().themeMode).toString(); }
QString ThemePageState::schemeVariant() const { return state::qml::toVariant(props().schemeVariant).toString(); }
bool ThemePageState::atDefaults() const { return themeColorsAtDefaults(props()); }

void ThemePageState::setMarked(std::optional<std::int64_t> m) {
  // An unchanged mark emits nothing, so select() and cancelRemoval() may clear it without asking
  // whether removal mode is on.
  if (m == marked_) return;
  marked_ = m;
  emit markedChanged();
}

void ThemePageState::select(const QVariant& entry) {
  setMarked(std::nullopt);
  const auto c = colorOf(entry);
  update([&](const models::ThemeProps& t) { return t.copyWith(&models::ThemeProps::primaryColor, c); });
}

void ThemePageState::longPress(const QVariant& entry) { setMarked(colorOf(entry)); }
void ThemePageState::cancelRemoval() { setMarked(std::nullopt); }

// The return value tells the caller whether the back action was used up: with a colour marked the
// first call clears it and gives true, and a second call gives false.
bool ThemePageState::back() {
  if (!marked_) return false;
  setMarked(std::nullopt);
  return true;
}

bool ThemePageState::addColor(const QVariant& argb) {
  const auto c = colorOf(argb);
  if (!c) return false;
  // A colour already listed gives none here, and the palette stays as it was.
  const auto next = withColorAdded(props(), *c);
  if (!next) {
    const QString text = texts().existsTip(texts().colorSchemes());
    emit notice(text);
    if (ownNotices_) state::GlobalAppState::instance().showNotice(text);
    return false;
  }
  // The argument is ignored because the new record was already built from the props() read above;
  // nothing may change the theme between that read and this write.
  update([&](const models::ThemeProps&) { return *next; });
  return true;
}

void ThemePageState::deleteMarked() {
  if (!marked_) return;
  // Copied out first, so the edit does not depend on marked_, which is cleared once the palette
  // has been written.
  const std::int64_t m = *marked_;
  update([m](const models::ThemeProps& t) { return withColorDeleted(t, m); });
  setMarked(std::nullopt);
}

void ThemePageState::reset() {
  update([](const models::ThemeProps& t) { return withColorsReset(t); });
}

void ThemePageState::setThemeMode(const QString& mode) {
  const auto m = state::qml::fromVariant<models::ThemeMode>(mode);
  // A name that converts to no mode leaves the stored one in place; setSchemeVariant() treats its
  // names the same way.
  if (m) update([&](const models::ThemeProps& t) { return t.copyWith(&models::ThemeProps::themeMode, *m); });
}

void ThemePageState::setSchemeVariant(const QString& variant) {
  const auto v = state::qml::fromVariant<models::DynamicSchemeVariant>(variant);
  if (v) update([&](const models::ThemeProps& t) { return t.copyWith(&models::ThemeProps::schemeVariant, *v); });
}

void ThemePageState::setPureBlack(bool on) {
  update([on](const models::ThemeProps& t) { return t.copyWith(&models::ThemeProps::pureBlack, on); });
}

void ThemePageState::setTextScaleEnabled(bool on) {
  update([on](const models::ThemeProps& t) {
    // The nested copy replaces one field of the text scale, so the chosen scale survives switching
    // the feature off and on again.
    return t.copyWith(&models::ThemeProps::textScale, t.textScale.copyWith(&models::TextScale::enable, on));
  });
}

// 2.0 is stored as 1.4 and 0.5 as 0.8. NaN and the infinities become 1.0, because std::clamp would
// hand a NaN straight through.
void ThemePageState::setTextScale(double scale) {
  // The slider's range; a value from elsewhere is held to it.
  const double s = std::isfinite(scale) ? std::clamp(scale, 0.8, 1.4) : 1.0;
  update([s](const models::ThemeProps& t) {
    return t.copyWith(&models::ThemeProps::textScale, t.textScale.copyWith(&models::TextScale::scale, s));
  });
}

int ThemePageState::gridColumns(double width) const { return color::colorGridLayout(width).columns; }
double ThemePageState::gridCell(double width) const { return color::colorGridLayout(width).cell; }
QString ThemePageState::percentText(double scale) const { return QString::fromStdString(textScalePercent(scale)); }

QStringList ThemePageState::variants() const {
  return {QStringLiteral("tonalSpot"), QStringLiteral("fidelity"), QStringLiteral("monochrome"),
          QStringLiteral("neutral"),   QStringLiteral("vibrant"),  QStringLiteral("expressive"),
          QStringLiteral("content"),   QStringLiteral("rainbow"),  QStringLiteral("fruitSalad")};
}

QString ThemePageState::locale() const {
  if (!container_) return {};
  const auto& l = container_->read(state::appSettingProvider).locale;
  return l ? QString::fromStdString(*l) : QString();
}

void ThemePageState::setLocale(const QString& tag) {
  if (!container_) return;
  // An empty tag is stored as none, not as an empty string, which locale() turns back into an
  // empty string for QML.
  const std::optional<std::string> next = tag.isEmpty() ? std::nullopt : std::optional(tag.toStdString());
  container_->notifier(state::appSettingProvider)->updateStateIfChanged([&](const models::AppSettingProps& s) {
    return s.copyWith(&models::AppSettingProps::locale, next);
  });
}

QStringList ThemePageState::localeOptions() const {
  // The empty first entry is the choice that setLocale() stores as none.
  return {QString(), QStringLiteral("en"), QStringLiteral("ja"), QStringLiteral("ru"), QStringLiteral("zh_CN")};
}

}  // namespace tarvolen::settings
