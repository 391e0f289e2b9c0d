// The colour controls under Qt Quick Test over a start-up container (the scheme previews read it); `colours`
// gives the expected colours from the colour maths and sets the user's own colour.
#include <memory>

#include <QColor>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "app/models/settings.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/color/scheme.h"

// Gives the QML tests an object named `colours`, through which they get expected colours computed
// in C++ and change the stored primary colour. It is made when the first engine is ready and
// shared by later ones, so a colour set through it stays until it is set again.
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Settings_ThemePlugin)

using namespace tarvolen;

class Colours : public QObject {
  Q_OBJECT

 public:
  // Starts from the stored default theme instead of the one a bare Config carries.
  Colours() {
    models::Config config;
    config.themeProps = models::storedDefaultThemeProps();
    container_ = state::makeStartupContainer(models::initialAppState(3, models::Brightness::light), config);
    state::qml::setStateContainer(container_.get());
  }
  // Runs before container_ is destroyed, so the state module never keeps a pointer to a dead
  // container.
  ~Colours() override { state::qml::setStateContainer(nullptr); }

  Q_INVOKABLE QColor hct(double hue, double chroma, double tone) const {
    return QColor::fromRgba(color::solveToArgb(hue, chroma, tone));
  }
  // The light content scheme's primary of `seed` (none: the brand colour).
  Q_INVOKABLE QColor seedPrimary(const QVariant& seed) const {
    // Read as a 64-bit number because an opaque ARGB value does not fit a signed 32-bit one:
    // opaque red is 4294901760.
    const color::Argb argb = seed.isValid() && !seed.isNull() ? color::Argb(seed.toLongLong()) : color::kBrandColor;
    return QColor::fromRgba(color::schemeForSeed(argb, color::Brightness::light, color::Variant::content)[color::Role::primary]);
  }
  Q_INVOKABLE void setUserPrimary(double argb) {
    container_->notifier(state::themeSettingProvider)->updateStateIfChanged([argb](const models::ThemeProps& t) {
      return t.copyWith(&models::ThemeProps::primaryColor, std::optional<std::int64_t>(std::int64_t(argb)));
    });
  }

 private:
  std::unique_ptr<state::ProviderContainer> container_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    if (!colours_) colours_ = std::make_unique<Colours>();
    // Done for every engine, since each has its own root context; the object stays owned by Setup.
    engine->rootContext()->setContextProperty(QStringLiteral("colours"), colours_.get());
  }

 private:
  std::unique_ptr<Colours> colours_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_settings_theme_quick_test, Setup)

#include "quick_main.moc"
