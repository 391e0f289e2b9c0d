// The theme page's state over the theme settings: the entries of the colour grid, the removal mode of the colour
// item, the reset button's visibility, and the writes of every control (through updateStateIfChanged, so an
// equal record stores nothing). Also the language item's choice of `locale`.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/settings.h"
#include "app/state/container/container.h"

namespace tarvolen::settings {

class ThemePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The grid's entries: null (the system accent) first, then the palette in order.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  Q_PROPERTY(QVariant primaryColor READ primaryColor NOTIFY changed)
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
  Q_PROPERTY(QString schemeVariant READ schemeVariant NOTIFY changed)
  Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY changed)
  Q_PROPERTY(bool textScaleEnabled READ textScaleEnabled NOTIFY changed)
  Q_PROPERTY(double textScale READ textScale NOTIFY changed)
  Q_PROPERTY(bool atDefaults READ atDefaults NOTIFY changed)
  // The entry marked for removal; undefined outside removal mode.
  Q_PROPERTY(QVariant markedColor READ markedColor NOTIFY markedChanged)
  Q_PROPERTY(bool removalMode READ removalMode NOTIFY markedChanged)

 public:
  explicit ThemePageState(QObject* parent = nullptr);
  ThemePageState(state::ProviderContainer& container, QObject* parent = nullptr);

  QVariantList entries() const;
  QVariant primaryColor() const;
  QString themeMode() const;
  QString schemeVariant() const;
  bool pureBlack() const { return props().pureBlack; }
  bool textScaleEnabled() const { return props().textScale.enable; }
  double textScale() const { return props().textScale.scale; }
  bool atDefaults() const;
  QVariant markedColor() const { return marked_ ? QVariant(qint64(*marked_)) : QVariant(); }
  bool removalMode() const { return marked_.has_value(); }

  // Tap on an entry: leaves removal mode and selects it (null: follow the system accent).
  Q_INVOKABLE void select(const QVariant& entry);
  // Long press: marks the entry; the absent entry leaves removal mode instead.
  Q_INVOKABLE void longPress(const QVariant& entry);
  Q_INVOKABLE void cancelRemoval();
  // The back action: true when it only left removal mode (the page stays).
  Q_INVOKABLE bool back();
  // The palette dialog's colour: appended, or, when listed already, the exists notice and false.
  Q_INVOKABLE bool addColor(const QVariant& argb);
  // The confirmed deletion of the marked colour; leaves removal mode.
  Q_INVOKABLE void deleteMarked();
  Q_INVOKABLE void reset();
  Q_INVOKABLE void setThemeMode(const QString& mode);
  Q_INVOKABLE void setSchemeVariant(const QString& variant);
  Q_INVOKABLE void setPureBlack(bool on);
  Q_INVOKABLE void setTextScaleEnabled(bool on);
  Q_INVOKABLE void setTextScale(double scale);

  // The colour grid for a width: columns and the cell's side.
  Q_INVOKABLE int gridColumns(double width) const;
  Q_INVOKABLE double gridCell(double width) const;
  Q_INVOKABLE QString percentText(double scale) const;
  // The variants in the picker's order, and the label key of one.
  Q_INVOKABLE QStringList variants() const;

  // The language: "" when none is stored, else its tag; "" clears it.
  Q_INVOKABLE QString locale() const;
  Q_INVOKABLE void setLocale(const QString& tag);
  Q_INVOKABLE QStringList localeOptions() const;

 signals:
  void changed();
  void markedChanged();
  void localeChanged();
  void notice(const QString& text);

 private:
  models::ThemeProps props() const;
  void update(const std::function<models::ThemeProps(const models::ThemeProps&)>& change);
  void setMarked(std::optional<std::int64_t> m);
  state::ProviderContainer* container_ = nullptr;
  std::vector<state::Subscription> subscriptions_;
  std::optional<std::int64_t> marked_;
  bool ownNotices_ = true;
};

}  // namespace tarvolen::settings
