// The errors of core control: the stage that failed with its technical detail and the failure it followed, and
// the error whose text is for the user.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QString>

#include "app/models/enums.h"

namespace tarvolen::corelink {

using models::CoreFailureStage;

class CoreFailure : public std::exception {
 public:
  CoreFailure(CoreFailureStage kind, QString message = {});

  CoreFailureStage kind() const { return kind_; }
  const QString& message() const { return message_; }
  const CoreFailure* cause() const { return cause_.get(); }
  // describeCoreFailure of this failure.
  QString text() const;
  const char* what() const noexcept override { return what_.constData(); }

  friend CoreFailure withCause(const CoreFailure& failure, const CoreFailure& cause);

 private:
  CoreFailureStage kind_;
  QString message_;
  std::shared_ptr<const CoreFailure> cause_;
  QByteArray what_;
};

// An error of the core link whose message is meant for the user as it stands (what a restart that could not bring
// the core back says, for one).
class CoreUserError : public std::runtime_error {
 public:
  explicit CoreUserError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// The notice that ends a core restart: "Core restarted" without a failure; a CoreUserError's own message; any
// other failure "Core restart failed. Please try again.".
QString coreRestartNotice(const std::exception_ptr& failure);

// A failure of `failure`'s kind and message that followed `cause`.
CoreFailure withCause(const CoreFailure& failure, const CoreFailure& cause);
// A core reply text as a failure: "TUN_CREATE_FAILED: " texts are tunCreate with the rest as message.
CoreFailure coreFailureFromText(const QString& text, CoreFailureStage kind = CoreFailureStage::configApply);
// The user text of a stage in the current language.
QString coreFailureKindText(CoreFailureStage kind);
// "[kind] text", then the CIDR hint, the redacted detail and the cause's whole text, one per line.
QString describeCoreFailure(const CoreFailure& failure);
// The network-mask hint of a rejected CIDR rule, or none.
std::optional<QString> invalidCidrHint(const CoreFailure& failure);
// The text of any caught failure (a CoreFailure's whole text).
QString errorText(const std::exception_ptr& error);
// An address with its full mask ("/32" or "/128"), or none when it is not a bare IP address.
std::optional<QString> suggestCidr(const QString& address);

}  // namespace tarvolen::corelink
