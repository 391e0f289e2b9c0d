// The door from the shared controls' views to what they compute in C++.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::settings {

class ControlsLogic : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString emojiFamily READ emojiFamily CONSTANT)
  Q_PROPERTY(QString defaultIconGlyph READ defaultIconGlyph CONSTANT)
  Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)
  Q_PROPERTY(QString forwardIconGlyph READ forwardIconGlyph CONSTANT)
  Q_PROPERTY(QString checkIconGlyph READ checkIconGlyph CONSTANT)
  Q_PROPERTY(QString closeIconGlyph READ closeIconGlyph CONSTANT)
  Q_PROPERTY(bool iconFontLoaded READ iconFontLoaded CONSTANT)
  // The height of "X" in the medium body style at the default text scale.
  Q_PROPERTY(double bodyMediumHeight READ bodyMediumHeight CONSTANT)

 public:
  explicit ControlsLogic(QObject* parent = nullptr);
  QString emojiFamily() const;
  QString defaultIconGlyph() const;
  QString iconFamily() const;
  QString forwardIconGlyph() const;
  QString checkIconGlyph() const;
  QString closeIconGlyph() const;
  bool iconFontLoaded() const;
  double bodyMediumHeight() const;

  // {background, foreground, ink, border (transparent for none), hasBorder}; `type` "plain" or "filled".
  Q_INVOKABLE QVariantMap cardColors(const QString& type, bool selected, bool error, bool active,
                                     const QVariantMap& scheme) const;
  Q_INVOKABLE QColor role(const QVariantMap& scheme, const QString& name) const;
  // "start", "middle", "end" or "startAndEnd".
  Q_INVOKABLE QString itemPosition(int index, int count) const;
  // {topRadius, bottomRadius, stadium, divider} of a grouped row.
  Q_INVOKABLE QVariantMap groupedRowShape(const QString& position, bool dragged, bool error) const;
  Q_INVOKABLE double dashboardCardHeight(int rows) const;
  Q_INVOKABLE double emptyStateTop(double areaHeight, double contentHeight) const;
  Q_INVOKABLE QString emojiRichText(const QString& text) const;
  // The runs as a list of {text, emoji}.
  Q_INVOKABLE QVariantList emojiRuns(const QString& text) const;
  Q_INVOKABLE QString themedSvgUrl(const QString& path, const QVariantMap& scheme) const;
  // {kind: "default" | "image" | "address", url}.
  Q_INVOKABLE QVariantMap iconViewSource(const QString& text) const;
};

}  // namespace tarvolen::settings
