/*
 * Checks the texts typed in the network dialogs and writes their results to the kernel patch. The
 * free functions decide whether a text passes; the object's methods wrap them for QML, turning "no
 * message" into an empty string. storeKeepAlive() parses the text again by itself, so it does not
 * depend on the dialog having asked for the message first.
 */
#include "app/settings/network/network_rows_state.h"

#include <limits>

#include <QRegularExpression>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/l10n/app_localizations.h"
#include "app/models/settings.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/small_utils.h"

namespace tarvolen::settings {

namespace {

const l10n::LocalizedMessages& messages() { return l10n::currentAppLocalizations(); }

}  // namespace

std::optional<std::int64_t> keepAliveFromText(const QString& text) {
  static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
  // The pattern comes first because toLongLong() skips blanks around a number, which are to be
  // refused here: "+30" gives 30, " 30" gives none.
  if (!whole.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  // 2147483647 passes and 2147483648 does not; a text too long even for 64 bits leaves `ok` false.
  // Negative numbers within the range pass.
  if (!ok || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return std::int64_t(v);
}

std::optional<QString> keepAliveError(const QString& text) {
  // Tested first, since an empty text would also fail the number check and get the wrong message.
  if (text.isEmpty()) return messages().emptyTip(messages().interval());
  if (!keepAliveFromText(text)) return messages().numberTip(messages().interval());
  return std::nullopt;
}

std::optional<QString> testUrlError(const QString& text) {
  if (text.isEmpty()) return messages().emptyTip(messages().testUrl());
  // The shared download-URL test: http or https with a host.
  if (!state::isGeoDownloadUrl(text)) return messages().urlTip(messages().testUrl());
  return std::nullopt;
}

QVariantList mapEntries(const models::Map<std::string, std::string>& map) {
  QVariantList out;
  for (const auto& [key, value] : map)
    out.push_back(QVariantMap{{QStringLiteral("key"), QString::fromStdString(key)},
                              {QStringLiteral("value"), QString::fromStdString(value)}});
  return out;
}

// The state container must be in place before QML creates this object: the pointer is dereferenced
// at once.
NetworkRowsState::NetworkRowsState(QObject* parent) : NetworkRowsState(*state::qml::stateContainer(), parent) {}

NetworkRowsState::NetworkRowsState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {}

QString NetworkRowsState::keepAliveMessage(const QString& text) const { return keepAliveError(text).value_or(QString()); }

QString NetworkRowsState::testUrlMessage(const QString& text) const { return testUrlError(text).value_or(QString()); }

bool NetworkRowsState::storeKeepAlive(const QString& text) {
  const auto value = keepAliveFromText(text);
  if (!value) return false;
  // The change is applied to the patch the notifier hands in, so only keepAliveInterval differs
  // from its state at that moment.
  container_->notifier(state::patchVexloConfigProvider)->updateStateIfChanged([&](const models::PatchVexloConfig& p) {
    return p.copyWith([&](models::PatchVexloConfig& n) { n.keepAliveInterval = *value; });
  });
  return true;
}

QString NetworkRowsState::defaultTestUrl() const { return QString::fromStdString(models::AppSettingProps{}.testUrl); }

// Only these two paths are known; another one gives an empty list, the same as an empty map does.
QVariantList NetworkRowsState::patchMapEntries(const QString& path) const {
  const models::PatchVexloConfig patch = container_->read(state::patchVexloConfigProvider);
  if (path == u"hosts") return mapEntries(patch.hosts);
  if (path == u"dns.nameserverPolicy") return mapEntries(patch.dns.nameserverPolicy);
  return {};
}

void NetworkRowsState::setSystemProxy(bool enable) {
  auto change = container_->notifier(state::setupActionProvider)->switchSystemProxy(enable);
}

void NetworkRowsState::setTun(bool enable) {
  auto change = container_->notifier(state::setupActionProvider)->switchTun(enable);
}

bool NetworkRowsState::resetDns() {
  return container_->notifier(state::patchVexloConfigProvider)->updateStateIfChanged(
      [](const models::PatchVexloConfig& p) {
        // A default-built Dns replaces the whole block, so a field added to that type later is
        // reset without a change here.
        return p.copyWith([](models::PatchVexloConfig& n) { n.dns = models::Dns{}; });
      });
}

}  // namespace tarvolen::settings
