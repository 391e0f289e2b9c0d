/*
 * Derives the root view's colours, dark flag and locale name from the stored settings and the
 * platform values handed in at construction. Two container subscriptions lead to rebuild(), which
 * reads the settings afresh, replaces the cached values and then emits rebuilt. The getters and
 * colors() only read that cache.
 */
#include "app/shell/root/app_root_state.h"

#include "app/models/settings.h"
#include "app/shell/root/locale_tag.h"
#include "app/state/providers/settings.h"

namespace tarvolen::shell {
namespace {

// The cast goes by number, so both enums must give the same variant the same value.
color::Variant variantOf(models::DynamicSchemeVariant v) {
  return static_cast<color::Variant>(static_cast<int>(v));
}

}  // namespace

AppRootState::AppRootState(state::ProviderContainer& container, Platform platform, QObject* parent)
    : QObject(parent), container_(container), platform_(platform) {
  // The callbacks ignore the values passed to them, because rebuild() reads both providers again.
  subscriptions_.push_back(container_.listen<models::AppSettingProps, std::optional<std::string>>(
      state::appSettingProvider.select([](const models::AppSettingProps& a) { return a.locale; }),
      [this](const std::optional<std::string>&, const std::optional<std::string>&) { rebuild(); }));
  subscriptions_.push_back(container_.listen<models::ThemeProps>(
      state::themeSettingProvider, [this](const models::ThemeProps&, const models::ThemeProps&) { rebuild(); }));
  rebuild();
}

void AppRootState::rebuild() {
  const models::ThemeProps theme = container_.read(state::themeSettingProvider);
  const auto locale = container_.read(state::appSettingProvider).locale;
  const color::Variant variant = variantOf(theme.schemeVariant);
  std::optional<color::Argb> configured;
  if (theme.primaryColor) configured = static_cast<color::Argb>(*theme.primaryColor);
  auto scheme = [&](color::Brightness b) {
    // Of these inputs only platformPalette depends on the brightness; the other four are the same
    // for both schemes.
    const color::Argb seed = color::chooseSeed(
        {.given = std::nullopt,
         .ignoreUserColor = false,
         .configured = configured,
         .platformPalette = b == color::Brightness::light ? platform_.paletteLight : platform_.paletteDark,
         .accent = platform_.accent});
    return color::schemeForSeed(seed, b, variant);
  };
  light_ = scheme(color::Brightness::light);
  darkScheme_ = scheme(color::Brightness::dark);
  if (theme.pureBlack) darkScheme_ = color::applyPureBlack(darkScheme_);
  dark_ = theme.themeMode == models::ThemeMode::dark ||
          (theme.themeMode == models::ThemeMode::system && platform_.systemDark);
  // Cleared first, so a missing or malformed tag leaves the name empty instead of keeping the
  // previous language. "zh_Hans_CN" is put together as "zh", "_Hans" and "_CN".
  localeName_.clear();
  if (auto parts = parseLocaleTag(locale ? std::optional<std::string_view>(*locale) : std::nullopt)) {
    localeName_ = QString::fromStdString(parts->language);
    if (parts->script) localeName_ += u'_' + QString::fromStdString(*parts->script);
    if (parts->country) localeName_ += u'_' + QString::fromStdString(*parts->country);
  }
  ++rebuilds_;
  // Emitted last, so a property read in answer to the signal finds values from one and the same
  // rebuild.
  emit rebuilt();
}

QVariantMap AppRootState::colors() const {
  QVariantMap map;
  const color::ColorScheme& s = current();
  for (int i = 0; i < color::kRoleCount; ++i) {
    // Role values must run from 0 to kRoleCount - 1 without gaps for this cast to hold.
    const auto role = static_cast<color::Role>(i);
    const auto name = color::roleName(role);
    // fromRgba keeps the alpha byte, which QColor's plain QRgb constructor ignores.
    map.insert(QString::fromLatin1(name.data(), qsizetype(name.size())), QColor::fromRgba(s[role]));
  }
  return map;
}

}  // namespace tarvolen::shell
