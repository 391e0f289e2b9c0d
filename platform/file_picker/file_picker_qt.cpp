/*
 * Answers each picker request through Qt's static dialogs and standard paths, which report a
 * cancel or an unknown folder as an empty string; nonEmpty turns that into no value. The dialogs
 * have no parent window and block the caller until the user answers.
 */
#include "platform/file_picker/file_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace tarvolen::platform {

namespace {
std::optional<QString> nonEmpty(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  return path;
}
}  // namespace

std::optional<QString> DialogFilePicker::pickFile(const QString& startDir) {
  return nonEmpty(QFileDialog::getOpenFileName(nullptr, {}, startDir));
}

std::optional<QString> DialogFilePicker::pickImage(const QString& startDir) {
  return nonEmpty(QFileDialog::getOpenFileName(nullptr, {}, startDir,
                                               QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp)")));
}

std::optional<QString> DialogFilePicker::saveFile(const QString& startDir, const QString& suggestedName) {
  // The joined path preselects both folder and name; an absolute suggestedName would override
  // startDir, since filePath returns it unchanged.
  return nonEmpty(QFileDialog::getSaveFileName(nullptr, {}, QDir(startDir).filePath(suggestedName)));
}

std::optional<QString> DialogFilePicker::downloadsDir() {
  return nonEmpty(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
}

}  // namespace tarvolen::platform
