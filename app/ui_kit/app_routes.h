// Modal routes over the root navigator: the application's dialogs (showAppDialog), the confirmation dialog and
// the side and bottom sheets. A route completes once, with the value its content popped or none when it was
// dismissed (barrier, Cancel, Escape).
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QJSValue>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

namespace tarvolen::ui_kit {

class AppRoute : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the openers")
  Q_PROPERTY(bool completed READ completed NOTIFY finished)

 public:
  explicit AppRoute(QObject* parent = nullptr) : QObject(parent) {}
  bool completed() const { return completed_; }
  const std::optional<QVariant>& result() const { return result_; }

  // The first of pop and dismiss decides; later calls change nothing.
  Q_INVOKABLE void pop(const QVariant& result);
  Q_INVOKABLE void dismiss();

 signals:
  // Once: the view closes itself on it.
  void finished();

 private:
  void complete(std::optional<QVariant> r);
  bool completed_ = false;
  std::optional<QVariant> result_;
};

// A view of this module by its type name ("TextInputDialog").
QUrl uiKitView(const QString& name);

// Opens the route view `routeView` (one of this module's route views) with its properties over `navigator`, or
// over GlobalAppState's root navigator when none is given; none at once when there is no navigator.
QCoro::Task<std::optional<QVariant>> openRoute(QUrl routeView, QVariantMap properties, QQuickItem* navigator = nullptr);

// The dialog `content` (a view emitting popRequested(result) / dismissRequested()) with its properties: barrier
// black at 38 %, opening 150 ms, closing 75 ms.
QCoro::Task<std::optional<QVariant>> showAppDialog(QUrl content, QVariantMap properties = {},
                                                  QQuickItem* navigator = nullptr);
// The standard confirmation: true only for Confirm. The title defaults to the "tip" text, the buttons' texts to
// "Confirm" and "Cancel". The message is shown as plain text, whatever it holds.
QCoro::Task<bool> showConfirmDialog(QString message, std::optional<QString> title = std::nullopt,
                                    bool cancelButton = true, QQuickItem* navigator = nullptr,
                                    std::optional<QString> confirmText = std::nullopt,
                                    std::optional<QString> cancelText = std::nullopt);

// The single-line text dialog (TextInputDialog) with a check written in C++: its text shows under the field and
// the dialog cannot be submitted while it objects. The text as submitted, or none when dismissed.
using TextCheck = std::function<std::optional<QString>(const QString&)>;
// `value` is the text it opens with.
QCoro::Task<std::optional<QString>> showTextInputDialog(QString title, QString label, int maxLength,
                                                       TextCheck check = {}, QQuickItem* navigator = nullptr,
                                                       QString value = {});

// What a QML validator calls for a check written in C++.
class TextCheckBridge : public QObject {
  Q_OBJECT

 public:
  explicit TextCheckBridge(TextCheck check) : check_(std::move(check)) {}
  // The error text, or null to accept.
  Q_INVOKABLE QVariant check(const QString& text) const;

 private:
  TextCheck check_;
};

struct SideSheetOptions {
  double maxWidth = 360;
  bool blur = false;
  // Invalid for the theme's surface colour.
  QVariant background;
};
// The side sheet: slides in from the right edge (300 ms open, 200 ms close), its content inside a side-sheet scope.
QCoro::Task<std::optional<QVariant>> showSideSheet(QUrl content, QVariantMap properties = {},
                                                  SideSheetOptions options = {}, QQuickItem* navigator = nullptr);
// The bottom sheet (a drawer from the bottom edge), its content inside a bottom-sheet scope.
QCoro::Task<std::optional<QVariant>> showBottomSheet(QUrl content, QVariantMap properties = {},
                                                    QQuickItem* navigator = nullptr);

// The openers for the views: `content` is a URL or a Component; `done` is called once with (hasResult, result).
class AppDialogs : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // The root view registers its navigator here (GlobalAppState keeps it).
  Q_INVOKABLE void setRootNavigator(QQuickItem* navigator);
  Q_INVOKABLE void showDialog(const QJSValue& content, const QVariantMap& properties, const QJSValue& done);
  Q_INVOKABLE void showConfirm(const QString& message, const QJSValue& done);
  Q_INVOKABLE void showSideSheet(const QJSValue& content, const QVariantMap& properties, double maxWidth, bool blur,
                                 const QJSValue& done);
  Q_INVOKABLE void showBottomSheet(const QJSValue& content, const QVariantMap& properties, const QJSValue& done);
  // The open-container route: the content grows out of `origin` (the opening row, in window coordinates) to the
  // whole window; `done(hasResult, result)` once it was closed.
  Q_INVOKABLE void showContainer(const QJSValue& content, const QVariantMap& properties, const QRectF& origin,
                                 const QJSValue& done);
  // closeSheet: the nearest sheet scope's close function with the result, else the enclosing route's pop.
  Q_INVOKABLE void closeSheet(QQuickItem* from, const QVariant& result = QVariant());

 private:
  void open(const QString& routeView, QVariantMap routeProperties, const QJSValue& done);
};

}  // namespace tarvolen::ui_kit
