// Whether a newer release of the application exists: the manifest is the TXT record of the update endpoint's
// host, read over DNS-over-HTTPS; the reader finds the release wherever the manifest keeps it, and the dialog
// offers the download or "Don't remind again".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

class QNetworkAccessManager;

namespace tarvolen::state {
class ProviderContainer;
}

namespace tarvolen::profiles {

// The update endpoint of the build (an https URL; "" for none).
const std::string& builtInUpdateEndpoint();

// The manifest's object: a map as it is, JSON texts and Base64 undone, a bare version as {"version": text}.
std::optional<boost::json::object> decodeUpdatePayload(const boost::json::value& value);
// The places a release may sit, in the order they are asked.
std::vector<boost::json::object> collectReleaseCandidates(const boost::json::object& document);
std::optional<std::string> firstReleaseValue(const std::vector<boost::json::object>& candidates,
                                             const std::vector<std::string>& keys);
std::string normalizeVersion(const std::string& text);
// Major, minor, patch, then build; none when a part is not a number.
std::optional<int> compareVersions(const std::string& a, const std::string& b);
// The release map ("tag_name", "version", "body", "download_url", "update_url") when the manifest's release is
// newer than `currentVersion`.
std::optional<boost::json::object> chooseRelease(const std::string& text, const std::string& currentVersion,
                                                 const std::string& endpoint = builtInUpdateEndpoint());
std::vector<std::string> releaseNoteLines(const std::optional<std::string>& body);

struct UpdateCheckServices {
  // The browser client of the application's HTTP service.
  QNetworkAccessManager* client = nullptr;
  std::vector<std::string> dohEndpoints;
  std::string currentVersion;
  std::string endpoint = builtInUpdateEndpoint();
  // True for confirm, false for cancel, none when dismissed.
  std::function<QCoro::Task<std::optional<bool>>(QString title, QString message, QString confirmText,
                                                 std::optional<QString> cancelText)>
      confirm;
  std::function<void(const QUrl&)> openUrl;
  // Where `autoCheckUpdate` lives; it persists with the settings.
  state::ProviderContainer* container = nullptr;
};

// The release, or none (every failure logged as "checkForUpdate failed").
QCoro::Task<std::optional<boost::json::object>> fetchUpdateManifest(UpdateCheckServices services);
// The address "Go to download" opens: the release's first https address, else the endpoint.
QUrl downloadAddress(const boost::json::object& release, const std::string& endpoint);
QCoro::Task<void> showUpdateDialog(std::optional<boost::json::object> release, UpdateCheckServices services,
                                   bool manual = false);
// The About page's "Check for updates".
QCoro::Task<void> checkForUpdatesManually(UpdateCheckServices services);

}  // namespace tarvolen::profiles
