// The gift card page: the code field, the last successful check and the busy flag; checking the trimmed code and
// redeeming the checked one through the panel session, with the result card's texts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/account/api/store_records.h"

namespace tarvolen::state {
class ProviderContainer;
}

namespace tarvolen::account {

// The session's steps on its current client: the check, and the redemption followed by the sections' reload.
QCoro::Task<GiftCardCheck> checkPanelGiftCard(state::ProviderContainer& container, std::string code);
QCoro::Task<GiftCardRedeemResult> redeemPanelGiftCard(state::ProviderContainer& container, std::string code);

// "key: value" per reward preview entry, in the answer's order; a value is given in its text form.
QStringList giftCardPreviewLines(const GiftCardCheck& check);
// The result card's title: the card's name, or "Gift cards".
QString giftCardTitle(const GiftCardCheck& check);

class GiftCardPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool hasResult READ hasResult NOTIFY changed)
  Q_PROPERTY(QString resultTitle READ resultTitle NOTIFY changed)
  Q_PROPERTY(QString resultDescription READ resultDescription NOTIFY changed)
  Q_PROPERTY(QStringList previewLines READ previewLines NOTIFY changed)
  Q_PROPERTY(QString reason READ reason NOTIFY changed)
  Q_PROPERTY(bool canRedeem READ canRedeem NOTIFY changed)
  Q_PROPERTY(bool checkEnabled READ checkEnabled NOTIFY changed)
  Q_PROPERTY(bool redeemEnabled READ redeemEnabled NOTIFY changed)

 public:
  struct Hooks {
    std::function<QCoro::Task<GiftCardCheck>(std::string)> check;          // default: the panel session's
    std::function<QCoro::Task<GiftCardRedeemResult>(std::string)> redeem;  // default: the panel session's
    std::function<void(QString)> notice;                                   // default: the notice overlay
  };

  explicit GiftCardPageState(QObject* parent = nullptr);
  GiftCardPageState(state::ProviderContainer& container, Hooks hooks, QObject* parent = nullptr);
  ~GiftCardPageState() override;

  const QString& code() const { return code_; }
  // Any change of the text while a result shows removes the result.
  void setCode(const QString& code);
  bool busy() const { return busy_; }
  bool hasResult() const { return result_.has_value(); }
  const std::optional<GiftCardCheck>& result() const { return result_; }
  QString resultTitle() const;
  QString resultDescription() const;
  QStringList previewLines() const;
  QString reason() const;
  bool canRedeem() const { return result_ && result_->canRedeem; }
  bool checkEnabled() const { return !busy_; }
  bool redeemEnabled() const { return canRedeem() && !busy_; }

  // The Enter key runs the check even while busy; the button only when not.
  Q_INVOKABLE void submit();
  Q_INVOKABLE void check();
  Q_INVOKABLE void redeem();

  QCoro::Task<void> checkEnteredGiftCard();
  QCoro::Task<void> redeemCheckedGiftCard();

 signals:
  void codeChanged();
  void changed();

 private:
  void bind();
  void setBusy(bool busy);

  state::ProviderContainer* container_ = nullptr;
  Hooks hooks_;
  QString code_;
  std::optional<GiftCardCheck> result_;
  bool busy_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::account
