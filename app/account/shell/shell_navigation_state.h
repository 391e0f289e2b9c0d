// ShellNavigationState: what the account shell's navigation shows — the bottom bar on the narrow layout (every
// navigation item), the side rail on wider ones (every item but tools, whose place is the settings button), which
// of them is selected — and how it changes the page: through the page label, animated only on the narrow layout.
// Back requests the shell did not take close a page pushed inside the current page, else go to the window's
// close handling.
#pragma once

#include <functional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/view_state.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

// "Home", "Plans", "Mine", "Tools"; any other label its own localisation entry.
QString navigationLabelText(models::PageLabel label);
// The rail's selected glyph: filled house and storefront, the person again, else a circle.
QString navigationSelectedIcon(models::PageLabel label);
QString navigationIcon(models::PageLabel label);

// The shell's window close handling (hide to the tray or exit); the start-up installs it.
void setShellWindowCloseHandler(std::function<QCoro::Task<void>()> handler);

class ShellNavigationState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool mobile READ mobile NOTIFY changed)
  // [{label, text, icon, selectedIcon, keep}]
  Q_PROPERTY(QVariantList barItems READ barItems NOTIFY changed)
  Q_PROPERTY(QVariantList railItems READ railItems NOTIFY changed)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
  // -1 when no rail destination is the current page (the settings page, or a label without an item).
  Q_PROPERTY(int railIndex READ railIndex NOTIFY changed)
  Q_PROPERTY(bool settingsSelected READ settingsSelected NOTIFY changed)
  Q_PROPERTY(QString pageLabel READ pageLabel NOTIFY changed)
  // Page changes slide (300 ms) only on the narrow layout with the setting on.
  Q_PROPERTY(bool animatePages READ animatePages NOTIFY changed)

 public:
  explicit ShellNavigationState(QObject* parent = nullptr);
  explicit ShellNavigationState(state::ProviderContainer& container, QObject* parent = nullptr);

  bool mobile() const { return mobile_; }
  QVariantList barItems() const;
  QVariantList railItems() const;
  int currentIndex() const { return currentIndex_; }
  int railIndex() const;
  bool settingsSelected() const { return pageLabel_ == models::PageLabel::tools; }
  QString pageLabel() const;
  bool animatePages() const { return animate_ && mobile_; }

  // Setting the current label changes nothing.
  Q_INVOKABLE void selectPage(const QString& label);
  // A back request the shell's own route did not take: `innerCanGoBack` tells whether the current page's
  // navigator has a page to close (the caller closes it); else the window's close handling runs. Always false.
  Q_INVOKABLE bool handleShellBack(bool innerCanGoBack);
  // Writes the side panel's width (the view width minus the content area's).
  Q_INVOKABLE void setContentWidth(double contentWidth);

 signals:
  void changed();

 private:
  void bind();
  void rebuild();
  QVariantMap entry(const models::NavigationItem& item) const;

  state::ProviderContainer* container_ = nullptr;
  std::vector<models::NavigationItem> items_;
  models::PageLabel pageLabel_ = models::PageLabel::dashboard;
  bool mobile_ = true;
  bool animate_ = true;
  int currentIndex_ = 0;
  std::vector<state::Subscription> subscriptions_;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
};

}  // namespace tarvolen::account
