// The root view's state: the light and dark schemes and the theme mode from the theme settings, the locale from
// the stored language tag. It rebuilds when the language or the theme settings change, and only then.
#pragma once

#include <optional>

#include <QColor>
#include <QObject>
#include <QVariantMap>

#include "app/state/container/container.h"
#include "app/ui_kit/color/scheme.h"

namespace tarvolen::shell {

class AppRootState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY rebuilt)
  Q_PROPERTY(bool dark READ dark NOTIFY rebuilt)
  Q_PROPERTY(QString localeName READ localeName NOTIFY rebuilt)
  Q_PROPERTY(int rebuilds READ rebuilds NOTIFY rebuilt)

 public:
  struct Platform {
    bool systemDark = false;
    // The platform palette's colour per brightness, when the desktop gives one.
    std::optional<color::Argb> paletteLight;
    std::optional<color::Argb> paletteDark;
    color::Argb accent = color::kBrandColor;
  };

  AppRootState(state::ProviderContainer& container, Platform platform, QObject* parent = nullptr);

  QVariantMap colors() const;
  bool dark() const { return dark_; }
  QString localeName() const { return localeName_; }
  int rebuilds() const { return rebuilds_; }
  const color::ColorScheme& lightScheme() const { return light_; }
  const color::ColorScheme& darkScheme() const { return darkScheme_; }
  const color::ColorScheme& current() const { return dark_ ? darkScheme_ : light_; }

 signals:
  void rebuilt();

 private:
  void rebuild();
  state::ProviderContainer& container_;
  Platform platform_;
  std::vector<state::Subscription> subscriptions_;
  color::ColorScheme light_;
  color::ColorScheme darkScheme_;
  bool dark_ = false;
  QString localeName_;
  int rebuilds_ = 0;
};

}  // namespace tarvolen::shell
