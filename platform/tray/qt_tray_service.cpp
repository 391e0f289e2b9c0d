/*
 * Shows a Qt tray icon with a widget menu and turns clicks on either into TrayEvents for one
 * handler. Items become QActions that report only their id; findMenuItem leads from that id back
 * to the MenuItem. Icon and menu live until destroy, after which the calls that would touch them
 * return without effect.
 */
#include "platform/tray/qt_tray_service.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace tarvolen::tray {

// Searches depth first, so with duplicate ids the first in display order wins. The pointer leads
// into the caller's vector and dies when that is changed.
const MenuItem* findMenuItem(const std::vector<MenuItem>& menu, int id) {
  for (const auto& item : menu) {
    if (item.id == id) return &item;
    if (const MenuItem* inner = findMenuItem(item.submenu, id)) return inner;
  }
  return nullptr;
}

std::unique_ptr<TrayService> makeQtTrayService() { return std::make_unique<QtTrayService>(); }

QtTrayService::QtTrayService() : icon_(std::make_unique<QSystemTrayIcon>()), menu_(std::make_unique<QMenu>()) {
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Qt reports a finished click; the press comes first, then the release.
    switch (reason) {
      case QSystemTrayIcon::Trigger:
      case QSystemTrayIcon::DoubleClick:
        emitEvent(TrayEvent::leftButtonDown, 0);
        emitEvent(TrayEvent::leftButtonUp, 0);
        break;
      case QSystemTrayIcon::Context:
        emitEvent(TrayEvent::rightButtonDown, 0);
        emitEvent(TrayEvent::rightButtonUp, 0);
        break;
      default: break;
    }
  });
}

QtTrayService::~QtTrayService() { destroy(); }

void QtTrayService::setIcon(const QString& path) {
  if (!icon_) return;
  icon_->setIcon(QIcon(path));
  if (!icon_->isVisible()) icon_->show();
}

void QtTrayService::reshow() {
  // An icon that setIcon has not shown yet stays hidden.
  if (!icon_ || !icon_->isVisible()) return;
  icon_->hide();
  icon_->show();
}

void QtTrayService::setToolTip(const QString& text) {
  if (icon_) icon_->setToolTip(text);
}

void QtTrayService::setContextMenu(std::vector<MenuItem> items) {
  if (!menu_) return;
  // clear() deletes the actions the menu owns but not the submenus, which are child widgets and
  // would pile up with each rebuild. deleteLater spares one whose signal is still being handled.
  for (QMenu* sub : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) sub->deleteLater();
  menu_->clear();
  fill(*menu_, items);
}

void QtTrayService::fill(QMenu& menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    switch (item.type) {
      case ItemType::separator: menu.addSeparator(); break;
      case ItemType::submenu: {
        // addMenu takes no ownership; the parent given here does, and it lets setContextMenu find
        // the submenu among the direct children.
        auto* sub = new QMenu(item.label, &menu);
        fill(*sub, item.submenu);
        menu.addMenu(sub);
        break;
      }
      case ItemType::normal:
      case ItemType::checkbox: {
        QAction* a = menu.addAction(item.label);
        a->setCheckable(item.type == ItemType::checkbox);
        // Setting the mark in code does not emit triggered, so filling the menu reports no click.
        a->setChecked(item.checked);
        a->setData(item.id);
        // Queued: the receiver rebuilds this menu, which deletes the action that is still emitting.
        connect(a, &QAction::triggered, this, [this, id = item.id] {
          QMetaObject::invokeMethod(this, [this, id] { emitEvent(TrayEvent::menuItemClicked, id); },
                                    Qt::QueuedConnection);
        });
        break;
      }
    }
  }
}

void QtTrayService::popUpContextMenu(bool bringAppToFront) {
  if (!menu_) return;
  // A StatusNotifierItem host shows the attached menu itself; an XEmbed icon gets it here.
  if (menu_->isVisible()) return;
  if (bringAppToFront) menu_->activateWindow();
  menu_->popup(QCursor::pos());
}

// Can run twice, as the destructor calls it again. The icon goes before the menu it points to.
void QtTrayService::destroy() {
  if (icon_) icon_->hide();
  icon_.reset();
  menu_.reset();
}

void QtTrayService::setEventHandler(std::function<void(TrayEvent, int)> handler) { handler_ = std::move(handler); }

void QtTrayService::emitEvent(TrayEvent event, int id) {
  if (handler_) handler_(event, id);
}

}  // namespace tarvolen::tray
