// How secondary content is shown for the window's layout: showSheet (bottom sheet when narrow, else a side sheet),
// showPageOrSheet (page when narrow or asked for, else a side sheet) and showSideSheetFor; sheetListBottomSpace
// tells a list inside a sheet the space to keep free at its end.
#pragma once

#include <optional>

#include <QObject>
#include <QQuickItem>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/ui_kit/sheet_scope.h"

namespace tarvolen::ui_kit {

inline constexpr double kDefaultSheetWidth = 360;

struct SheetProps {
  std::optional<double> maxWidth;  // 360 when absent
  bool scrollControlled = false;
  QVariant background;  // invalid for the theme's
};

struct PageOrSheetOptions {
  std::optional<double> maxWidth;  // 360 when absent
  bool blur = true;
  bool page = false;  // a page even on the wide layout
};

// What an opener decided: the kind of presentation and, for a side sheet, its width limit and barrier blur.
struct SheetPresentation {
  SheetType::Value type = SheetType::SideSheet;
  double maxWidth = kDefaultSheetWidth;
  bool blur = true;
  friend bool operator==(const SheetPresentation&, const SheetPresentation&) = default;
};

SheetPresentation sheetPresentation(bool mobileView, const SheetProps& props);
SheetPresentation pageOrSheetPresentation(bool mobileView, const PageOrSheetOptions& options);
// The application's mobile-view flag, read once; false before the global container exists.
bool isMobileView();

QCoro::Task<std::optional<QVariant>> showSheet(QUrl content, QVariantMap properties = {}, SheetProps props = {},
                                              QQuickItem* navigator = nullptr);
QCoro::Task<std::optional<QVariant>> showPageOrSheet(QUrl content, QVariantMap properties = {},
                                                    PageOrSheetOptions options = {}, QQuickItem* navigator = nullptr);

// 68 inside a bottom sheet, else 10; an item outside any sheet scope counts as a page.
double sheetListBottomSpace(const QQuickItem* item);

// The openers and the lookup for views.
class Sheets : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // `done(hasResult, result)` once; maxWidth 0 or less for the default.
  Q_INVOKABLE void showSheet(const QUrl& content, const QVariantMap& properties, double maxWidth, const QJSValue& done);
  Q_INVOKABLE void showPageOrSheet(const QUrl& content, const QVariantMap& properties, double maxWidth, bool page,
                                   const QJSValue& done);
  // The same with the side sheet's barrier blurred or not.
  Q_INVOKABLE void showPageOrSheet(const QUrl& content, const QVariantMap& properties, double maxWidth, bool page,
                                   bool blur, const QJSValue& done);
  // The window's layout is the narrow one (isMobileViewProvider).
  Q_INVOKABLE bool mobileView() const { return isMobileView(); }
  Q_INVOKABLE double listBottomSpace(QQuickItem* item) const { return sheetListBottomSpace(item); }
};

}  // namespace tarvolen::ui_kit
