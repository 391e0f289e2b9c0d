// The platform's open, image and save pickers, as an interface so that tests can answer in place of a user.
#pragma once

#include <optional>

#include <QString>

namespace tarvolen::platform {

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // One file of any type, starting in `startDir`; none when the user cancels.
  virtual std::optional<QString> pickFile(const QString& startDir) = 0;
  // One image file.
  virtual std::optional<QString> pickImage(const QString& startDir) = 0;
  // Where to save, any file type, with `suggestedName` offered.
  virtual std::optional<QString> saveFile(const QString& startDir, const QString& suggestedName) = 0;
  // The user's downloads folder; none when the desktop reports none.
  virtual std::optional<QString> downloadsDir() = 0;
};

// Qt's dialogs (the desktop's own where the platform theme offers them).
class DialogFilePicker final : public FilePicker {
 public:
  std::optional<QString> pickFile(const QString& startDir) override;
  std::optional<QString> pickImage(const QString& startDir) override;
  std::optional<QString> saveFile(const QString& startDir, const QString& suggestedName) override;
  std::optional<QString> downloadsDir() override;
};

}  // namespace tarvolen::platform
