// The state of the profile form: the fields filled from the profile, their checks and refusal texts, the file
// row, the pending content that makes leaving ask, and the close hook that applies the profile after the page.
// Also the preview page's text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/models/profile.h"
#include "app/state/container/container.h"
#include "app/state/utils/clock.h"
#include "app/screens/profiles/profile_form_actions.h"
#include "app/ui_kit/format_time_ago.h"

namespace tarvolen::screens::profiles {

inline constexpr int kProfileNameMaxLength = 64;
inline constexpr int kProfileUrlMaxLength = 2048;
inline constexpr int kIntervalMaxDigits = 10;

// The refusal text of each field, or none.
std::optional<QString> validateProfileName(const QString& text);
std::optional<QString> validateProfileUrl(const QString& text);
std::optional<QString> validateProfileInterval(const QString& text);
// What the interval field takes: digits only, at most ten.
bool intervalInputAccepted(const QString& text);
// The interval text as a duration: none when it is no integer of minutes or the duration would not fit.
std::optional<std::chrono::microseconds> parseIntervalMinutes(const QString& text);

class ProfileFormState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant profileId READ profileIdValue WRITE setProfileIdValue NOTIFY changed)
  Q_PROPERTY(bool subscription READ subscription NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY changed)
  Q_PROPERTY(QString interval READ interval WRITE setInterval NOTIFY changed)
  Q_PROPERTY(bool autoUpdate READ autoUpdate WRITE setAutoUpdate NOTIFY changed)
  Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
  Q_PROPERTY(QString urlError READ urlError NOTIFY changed)
  Q_PROPERTY(QString intervalError READ intervalError NOTIFY changed)
  Q_PROPERTY(bool hasFileInfo READ hasFileInfo NOTIFY changed)
  Q_PROPERTY(QString fileInfoText READ fileInfoText NOTIFY changed)
  Q_PROPERTY(bool hasPendingContent READ hasPendingContent NOTIFY changed)
  Q_PROPERTY(int nameMaxLength READ nameMaxLength CONSTANT)
  Q_PROPERTY(int urlMaxLength READ urlMaxLength CONSTANT)
  Q_PROPERTY(int intervalMaxLength READ intervalMaxLength CONSTANT)

 public:
  explicit ProfileFormState(QObject* parent = nullptr);
  // A test's container, actions, clock and close hook (default: the set-up notifier's scheduleApplyProfile).
  ProfileFormState(state::ProviderContainer& container, ProfileFormActions* actions, state::Clock* clock,
                   std::function<void()> afterClose, QObject* parent = nullptr);
  // The close hook: the fields go, then the profile is applied once after the current frame.
  ~ProfileFormState() override;

  qint64 profileId() const { return profile_ ? profile_->id : 0; }
  QVariant profileIdValue() const { return profile_ ? QVariant(QString::number(profile_->id)) : QVariant(); }
  void setProfileIdValue(const QVariant& id) { setProfileId(id.toLongLong()); }
  // Fills the fields from the stored profile and starts reading its file's information.
  void setProfileId(qint64 id);
  void setProfile(const models::Profile& profile);
  bool subscription() const { return profile_ && !profile_->url.empty(); }
  QString name() const { return name_; }
  void setName(const QString& v);
  QString url() const { return url_; }
  void setUrl(const QString& v);
  QString interval() const { return interval_; }
  void setInterval(const QString& v);
  bool autoUpdate() const { return autoUpdate_; }
  void setAutoUpdate(bool on);
  QString nameError() const { return nameError_; }
  QString urlError() const { return urlError_; }
  QString intervalError() const { return intervalError_; }
  bool hasFileInfo() const { return fileInfo_.has_value(); }
  QString fileInfoText() const;
  bool hasPendingContent() const { return pending_.has_value(); }
  int nameMaxLength() const { return kProfileNameMaxLength; }
  int urlMaxLength() const { return kProfileUrlMaxLength; }
  int intervalMaxLength() const { return kIntervalMaxDigits; }

  // The checks of the shown fields; their refusal texts are set (and true given) when all pass.
  Q_INVOKABLE bool validate();
  // The profile as the fields now give it.
  models::Profile editedProfile() const;
  // The Save button: nothing when a field is refused; the page closes (closeRequested) after the save.
  Q_INVOKABLE void save();
  // Back or close: closes at once without pending content; otherwise asks whether to save first.
  Q_INVOKABLE void requestLeave();
  Q_INVOKABLE void upload();
  Q_INVOKABLE void editContent();

 signals:
  void changed();
  void closeRequested();

 private:
  ProfileFormActions* actions() const;
  void setPending(QByteArray bytes);
  ProfileFormSave makeSave() const;
  QCoro::Task<void> runSave(ProfileFormSave s);

  state::ProviderContainer* container_ = nullptr;
  ProfileFormActions* actions_ = nullptr;
  state::Clock* clock_ = nullptr;
  std::function<void()> afterClose_;
  std::optional<models::Profile> profile_;
  QString name_, url_, interval_;
  bool autoUpdate_ = true;
  QString nameError_, urlError_, intervalError_;
  std::optional<ui_kit::FileInfo> fileInfo_;
  std::optional<QString> loadedText_;
  std::optional<QByteArray> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The preview page's text: produced once, after the page's first frame (opened()).
class ProfilePreviewState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant profileId READ profileIdValue WRITE setProfileIdValue NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)

 public:
  explicit ProfilePreviewState(QObject* parent = nullptr);
  ProfilePreviewState(state::ProviderContainer& container, ProfileFormActions* actions, QObject* parent = nullptr);
  ~ProfilePreviewState() override;

  qint64 profileId() const { return profile_ ? profile_->id : 0; }
  QVariant profileIdValue() const { return profile_ ? QVariant(QString::number(profile_->id)) : QVariant(); }
  void setProfileIdValue(const QVariant& id) { setProfileId(id.toLongLong()); }
  void setProfileId(qint64 id);
  QString title() const;
  bool loaded() const { return text_.has_value(); }
  QString text() const { return text_.value_or(QString()); }
  Q_INVOKABLE void opened();

 signals:
  void changed();

 private:
  ProfileFormActions* actions() const;
  state::ProviderContainer* container_ = nullptr;
  ProfileFormActions* actions_ = nullptr;
  std::optional<models::Profile> profile_;
  std::optional<QString> text_;
  bool started_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::screens::profiles
