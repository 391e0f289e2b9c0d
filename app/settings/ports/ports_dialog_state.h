// The ports dialog's state: the five port texts read once from the kernel patch when the dialog opens, their
// checks (range 1024 to 49151, and no two ports alike, compared as numbers over all five fields, shown or not),
// and Submit and Reset writing the patch in one change. Only shown fields are checked at Submit; a hidden field
// whose text is not a number keeps its stored port.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/models/patch.h"
#include "app/state/container/container.h"

namespace tarvolen::settings {

// The fields in display order: mixed, plain HTTP, SOCKS, redirect, transparent proxy.
enum class PortField { mixed, port, socks, redir, tproxy };
inline constexpr int kPortFieldCount = 5;
inline constexpr std::int64_t kResetMixedPort = 7890;

// The message of field `field` with label `label` among `texts` (all five), or none when valid.
std::optional<QString> validatePortText(const std::array<QString, kPortFieldCount>& texts, int field,
                                        const QString& label);
// The patch with the five ports of `texts` (a text that is not a number keeps the patch's port).
models::PatchVexloConfig withPortTexts(const models::PatchVexloConfig& patch,
                                       const std::array<QString, kPortFieldCount>& texts);
// Keeps the digits of `text`, at most five.
QString portInputText(const QString& text);

class PortsDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool showMore READ showMore NOTIFY changed)
  Q_PROPERTY(QStringList texts READ texts NOTIFY changed)
  Q_PROPERTY(QStringList labels READ labels CONSTANT)
  // Per field: its message once the user has touched it (or pressed Submit), else "".
  Q_PROPERTY(QStringList errors READ errors NOTIFY changed)

 public:
  explicit PortsDialogState(QObject* parent = nullptr);
  PortsDialogState(state::ProviderContainer& container, QObject* parent = nullptr);

  bool showMore() const { return showMore_; }
  QStringList texts() const;
  QStringList labels() const;
  QStringList errors() const;

  // An edit of field `field`; gives the text as kept (digits only, five at most).
  Q_INVOKABLE QString edit(int field, const QString& text);
  Q_INVOKABLE void toggleMorePorts();
  // False (the messages show) while a shown field is invalid; else the five ports stored in one change and true
  // (the dialog closes).
  Q_INVOKABLE bool submitPorts();
  // After the confirmed reset: mixed port 7890, the four others 0.
  Q_INVOKABLE void resetConfirmed();

 signals:
  void changed();

 private:
  int shownCount() const { return showMore_ ? kPortFieldCount : 1; }
  state::ProviderContainer* container_ = nullptr;
  bool showMore_ = false;
  std::array<QString, kPortFieldCount> texts_;
  std::array<bool, kPortFieldCount> touched_{};
};

}  // namespace tarvolen::settings
