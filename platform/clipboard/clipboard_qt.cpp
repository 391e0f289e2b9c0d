/*
 * Sends text to an installed replacement clipboard or, while that pointer is null, to Qt's own.
 * The replacement is not owned, so reset it with null before destroying it.
 */
#include "platform/clipboard/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace platform::clipboard {

void SystemClipboard::setText(const QString& text) {
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(text);
}

namespace {
Clipboard* installed = nullptr;
}

Clipboard& clipboard() {
  static SystemClipboard system;
  return installed ? *installed : system;
}

void setClipboard(Clipboard* clipboard) { installed = clipboard; }

void setText(const QString& text) { clipboard().setText(text); }

}  // namespace platform::clipboard
