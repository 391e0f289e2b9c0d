/*
 * Builds the texts of core failures and sorts raw reply texts and caught exceptions into them.
 * describeCoreFailure() is the centre: the constructor and withCause() store its result for
 * what(), text() calls it afresh, and errorText() reaches it through text(). It takes the stage's
 * line from coreFailureKindText() and a possible correction from invalidCidrHint(), which relies
 * on suggestCidr(), then repeats itself for the cause.
 */
#include "app/core_link/core_failure.h"

#include <arpa/inet.h>

#include <QRegularExpression>
#include <QStringList>

#include "app/l10n/app_localizations.h"
#include "app/state/logger/redaction.h"
#include "app/state/utils/run_failure.h"

namespace tarvolen::corelink {

namespace {
constexpr QStringView kTunCreatePrefix = u"TUN_CREATE_FAILED: ";
}

CoreFailure::CoreFailure(CoreFailureStage kind, QString message) : kind_(kind), message_(std::move(message)) {
  // Built now because what() is noexcept and only returns a pointer into what_. It keeps the
  // language of this moment, while text() follows the current one.
  what_ = describeCoreFailure(*this).toUtf8();
}

QString CoreFailure::text() const { return describeCoreFailure(*this); }

CoreFailure withCause(const CoreFailure& failure, const CoreFailure& cause) {
  // Starts from the kind and message only, so a cause that the failure already had is replaced;
  // what_ must be rebuilt afterwards to include the new one.
  CoreFailure out(failure.kind_, failure.message_);
  out.cause_ = std::make_shared<const CoreFailure>(cause);
  out.what_ = describeCoreFailure(out).toUtf8();
  return out;
}

CoreFailure coreFailureFromText(const QString& text, CoreFailureStage kind) {
  // The prefix overrides the given kind and is cut off: "TUN_CREATE_FAILED: no device" becomes
  // tunCreate with the message "no device".
  if (text.startsWith(kTunCreatePrefix)) return CoreFailure(CoreFailureStage::tunCreate, text.mid(kTunCreatePrefix.size()));
  return CoreFailure(kind, text);
}

QString coreFailureKindText(CoreFailureStage kind) {
  const auto& m = l10n::currentAppLocalizations();
  using S = CoreFailureStage;
  switch (kind) {
    case S::helperUnavailable: return m.coreErrorHelperUnavailable();
    case S::helperStart: return m.coreErrorHelperStart();
    case S::elevationCancelled: return m.coreErrorElevationCancelled();
    case S::elevationDenied: return m.coreErrorElevationDenied();
    case S::elevationFailed: return m.coreErrorElevationFailed();
    case S::elevationUnverified: return m.coreErrorElevationUnverified();
    case S::coreMissing: return m.coreErrorMissing();
    case S::coreStart: return m.coreErrorStart();
    case S::coreExited: return m.coreErrorExited();
    case S::ipcStart: return m.coreErrorIpcStart();
    case S::ipcTimeout: return m.coreErrorIpcTimeout();
    case S::coreStop: return m.coreErrorStop();
    case S::listenerStart: return m.coreErrorListenerStart();
    case S::configApply: return m.coreErrorConfigApply();
    case S::tunNotActive: return m.coreErrorTunNotActive();
    case S::tunCreate: return m.coreErrorTunCreate();
    case S::tunStillActive: return m.coreErrorTunStillActive();
    case S::tunStatus: return m.coreErrorTunStatus();
    case S::quickConnection: return m.coreErrorQuickConnection();
  }
  return {};
}

QString describeCoreFailure(const CoreFailure& failure) {
  QStringList lines;
  if (auto hint = invalidCidrHint(failure)) lines << *hint;
  // A detail that is empty after redaction and trimming adds no line, so a bare failure stays a
  // single line.
  const QString detail = state::redactLogText(failure.message()).trimmed();
  if (!detail.isEmpty()) lines << detail;
  if (failure.cause()) lines << describeCoreFailure(*failure.cause());
  QString out = u'[' + QString::fromLatin1(models::valueName(failure.kind())) + QStringLiteral("] ") +
                coreFailureKindText(failure.kind());
  if (!lines.isEmpty()) out += u'\n' + lines.join(u'\n');
  return out;
}

std::optional<QString> invalidCidrHint(const CoreFailure& failure) {
  if (failure.kind() != CoreFailureStage::configApply || !failure.message().contains(u"payloadRule error"))
    return std::nullopt;
  static const QRegularExpression kRule(QStringLiteral(R"(\[(IP-CIDR6?|SRC-IP-CIDR),([^,\]]+))"));
  // Takes the first bracketed rule only, its address ending at a comma or bracket. For
  // "[IP-CIDR,A,B]" with a bare IPv4 address A, the captures are "IP-CIDR" and A, and the hint
  // carries "IP-CIDR,A/32".
  const auto match = kRule.match(failure.message());
  if (!match.hasMatch()) return std::nullopt;
  const auto suggestion = suggestCidr(match.captured(2));
  if (!suggestion) return std::nullopt;
  return state::redactLogText(
      l10n::currentAppLocalizations().coreErrorInvalidCidr(match.captured(1) + u',' + *suggestion));
}

QString coreRestartNotice(const std::exception_ptr& failure) {
  const l10n::AppLocalizations messages;
  // Must come first, as rethrowing a null exception_ptr is undefined.
  if (!failure) return messages.coreRestarted();
  try {
    std::rethrow_exception(failure);
  } catch (const CoreUserError& e) {
    return e.message();
  } catch (...) {
    return messages.coreRestartFailed();
  }
}

QString errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CoreFailure& f) {
    return f.text();
  } catch (...) {
    return state::exceptionText(error);
  }
}

std::optional<QString> suggestCidr(const QString& address) {
  const QString a = address.trimmed();
  // Text with a slash already carries a mask, so it gets no suggestion.
  if (a.isEmpty() || a.contains(u'/')) return std::nullopt;
  const QByteArray bytes = a.toLatin1();
  unsigned char buf[16];
  // inet_pton gives 1 only for a complete, valid address. The parsed bytes are not used; buf has
  // the 16 that IPv6 needs.
  if (inet_pton(AF_INET, bytes.constData(), buf) == 1) return a + QStringLiteral("/32");
  if (inet_pton(AF_INET6, bytes.constData(), buf) == 1) return a + QStringLiteral("/128");
  return std::nullopt;
}

}  // namespace tarvolen::corelink
