// The service center's web environment: started once per run, at the first page, in the folder "xboard_webview2"
// of the application's home; its result, failed or not, serves every later page. The engine itself is installed
// by the application (setWebEngineStarter); without one every page shows the unavailable card.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::account {

using WebEngineStarter = std::function<std::expected<QObject*, QString>(const QString& dataFolder)>;
void setWebEngineStarter(WebEngineStarter starter);

struct PanelWebViewEnvironment {
  QObject* profile = nullptr;  // a QML WebEngineProfile
  QString error;               // why there is none
};
// The first call starts the engine; later calls give the same result.
const PanelWebViewEnvironment& sharedPanelWebViewEnvironment();
// Tests only: forgets the run's result.
void resetPanelWebViewEnvironment();

class PanelWebEnvironment : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool ready READ ready CONSTANT)
  Q_PROPERTY(QString errorText READ errorText CONSTANT)
  Q_PROPERTY(QObject* profile READ profile CONSTANT)

 public:
  explicit PanelWebEnvironment(QObject* parent = nullptr);
  bool ready() const { return env_.profile != nullptr; }
  const QString& errorText() const { return env_.error; }
  QObject* profile() const { return env_.profile; }

 private:
  const PanelWebViewEnvironment& env_;
};

}  // namespace tarvolen::account
