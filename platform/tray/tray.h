// The tray icon service: an icon with a tooltip and a context menu, and the button and menu events it reports.
// The application builds the menu; QtTrayService shows it through Qt's tray icon (StatusNotifierItem or XEmbed,
// whichever the desktop hosts).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QString>

namespace tarvolen::tray {

enum class ItemType { normal, separator, checkbox, submenu };

struct MenuItem {
  int id = 0;  // unique within one menu, from the service's counter
  QString key;
  ItemType type = ItemType::normal;
  QString label;
  bool checked = false;
  std::vector<MenuItem> submenu;
  std::function<void(const MenuItem&)> action;
};

enum class TrayEvent { leftButtonDown, leftButtonUp, rightButtonDown, rightButtonUp, menuItemClicked };

class TrayService {
 public:
  virtual ~TrayService() = default;
  // An icon file path; the icon appears with the first one.
  virtual void setIcon(const QString& path) = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void setContextMenu(std::vector<MenuItem> items) = 0;
  virtual void popUpContextMenu(bool bringAppToFront) = 0;
  virtual void destroy() = 0;
  // Hides and shows the icon again, so that a new tray host is told about it (nothing after destroy).
  virtual void reshow() = 0;
  // One receiver; a click carries the item's id, other events 0.
  virtual void setEventHandler(std::function<void(TrayEvent, int itemId)> handler) = 0;
  // The next item id.
  virtual int nextItemId() = 0;
};

// The item with that id in the menu or its submenus, else null.
const MenuItem* findMenuItem(const std::vector<MenuItem>& menu, int id);

// Qt's tray icon with a widget menu; needs a QApplication.
std::unique_ptr<TrayService> makeQtTrayService();

}  // namespace tarvolen::tray
