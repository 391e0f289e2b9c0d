// Qt's tray icon behind the tray service: the menu items become actions of a widget menu attached to the icon.
#pragma once

#include <memory>

#include <QObject>

#include "platform/tray/tray.h"

class QMenu;
class QSystemTrayIcon;

namespace tarvolen::tray {

class QtTrayService final : public QObject, public TrayService {
  Q_OBJECT

 public:
  QtTrayService();
  ~QtTrayService() override;

  // TrayService
  void setIcon(const QString& path) override;
  void setToolTip(const QString& text) override;
  void setContextMenu(std::vector<MenuItem> items) override;
  void popUpContextMenu(bool bringAppToFront) override;
  void destroy() override;
  void reshow() override;
  void setEventHandler(std::function<void(TrayEvent, int itemId)> handler) override;
  int nextItemId() override { return ++counter_; }

  // The menu as handed to the desktop (null after destroy).
  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_.get(); }

 private:
  void fill(QMenu& menu, const std::vector<MenuItem>& items);
  void emitEvent(TrayEvent event, int id);

  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  std::function<void(TrayEvent, int)> handler_;
  int counter_ = 0;
};

}  // namespace tarvolen::tray
