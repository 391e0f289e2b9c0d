/*
 * Gathers text for the code editor from a file or a URL and opens pages in the route that suits
 * the window. Both imports answer with an empty optional when there is nothing to insert, while
 * read and fetch failures travel as exceptions.
 */
#include "app/editors/profile_form/code_editor_rules.h"

#include <QFile>
#include <QStringDecoder>

#include "app/l10n/app_localizations.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/state/utils/small_utils.h"
#include "app/ui_kit/app_routes.h"
#include "app/ui_kit/sheet_presentation.h"

namespace tarvolen::editors {

namespace {
const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }
}  // namespace

std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end an error, such as a lone 0xC3 as the last byte,
  // instead of keeping it for a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion happens on assignment to QString, so hasError means something only after this
  // line.
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

QCoro::Task<std::optional<QString>> importEditorTextFromFile(profiles::FilePickerService& files) {
  const auto picked = files.pickFile();
  if (!picked) co_return std::nullopt;
  QFile f(picked->path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + picked->name.toStdString());
  co_return decodeStrictUtf8(f.readAll());
}

// The result is the complaint, so an empty optional means the text is accepted.
std::optional<QString> validateImportEditorUrl(const QString& text) {
  if (text.isEmpty()) return texts().emptyTip(texts().value());
  if (!state::isRemoteUrl(text)) return texts().urlTip(texts().value());
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> importEditorTextFromUrl(const ImportTextInput& input, const FetchText& fetch) {
  if (!input || !fetch) co_return std::nullopt;
  auto ask = input(texts().import(), texts().url(), kImportUrlMaxLength, &validateImportEditorUrl);
  const std::optional<QString> url = co_await std::move(ask);
  // Checked again here, so the fetch does not rely on the dialog having run its check.
  if (!url || validateImportEditorUrl(*url)) co_return std::nullopt;
  auto get = fetch(url->left(kImportUrlMaxLength));
  QString body = co_await std::move(get);
  co_return body;
}

bool pageRouteIsMobile() { return ui_kit::isMobileView(); }

QCoro::Task<std::optional<QVariant>> pushPage(QUrl page, QVariantMap properties, QQuickItem* navigator) {
  // The mode is the one at this moment, not the one the caller was built in.
  QVariantMap p{{QStringLiteral("content"), page},
                {QStringLiteral("contentProperties"), properties},
                {QStringLiteral("mobileRoute"), pageRouteIsMobile()}};
  co_return co_await ui_kit::openRoute(ui_kit::uiKitView(QStringLiteral("PageRoute")), p, navigator);
}

}  // namespace tarvolen::editors
