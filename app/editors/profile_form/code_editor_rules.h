// The shared rules of the code editor page that its callers rely on: its two imports (a picked file as strict
// UTF-8, a URL's text), pushing a page with the route of the window's mode at the moment of the push, and
// intersperse for the editors' action bars.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QCoro/QCoroTask>

class QQuickItem;

namespace tarvolen::profiles {
class FilePickerService;
}  // namespace tarvolen::profiles

namespace tarvolen::editors {

inline constexpr int kImportUrlMaxLength = 2048;

// The text of `bytes` when they are valid UTF-8 (no replacement), else none.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes);

// "Import from file": the picked file's text; none when nothing is picked or it is no valid UTF-8; a file that
// cannot be read fails.
QCoro::Task<std::optional<QString>> importEditorTextFromFile(profiles::FilePickerService& files);

// The URL dialog's check: "Value cannot be empty", "Value must be a url", or none.
std::optional<QString> validateImportEditorUrl(const QString& text);
using ImportTextInput = std::function<QCoro::Task<std::optional<QString>>(
    QString title, QString label, int maxLength, std::function<std::optional<QString>(const QString&)> check)>;
using FetchText = std::function<QCoro::Task<QString>(QString url)>;
// "Import from URL": the dialog titled "Import", then the fetched body ("" for none); none when cancelled.
QCoro::Task<std::optional<QString>> importEditorTextFromUrl(const ImportTextInput& input, const FetchText& fetch);

// The route style a page pushed now takes: true for the mobile route.
bool pageRouteIsMobile();
// Pushes `page` with its properties over the root navigator (or `navigator`), in the route of the mode read at
// this moment; the value the page closes with, none when it was dismissed.
QCoro::Task<std::optional<QVariant>> pushPage(QUrl page, QVariantMap properties = {}, QQuickItem* navigator = nullptr);

// The items in order with `separator` between each two neighbours.
template <class T>
std::vector<T> intersperse(const std::vector<T>& items, const T& separator) {
  std::vector<T> out;
  if (items.empty()) return out;
  out.reserve(items.size() * 2 - 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(separator);
    out.push_back(items[i]);
  }
  return out;
}

}  // namespace tarvolen::editors
