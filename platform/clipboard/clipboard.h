// The system clipboard: the one place the application puts text on it. The installed clipboard is the system's
// unless a test installs a recording one.
#pragma once

#include <vector>

#include <QString>

namespace platform::clipboard {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void setText(const QString& text) = 0;
};

// QGuiApplication's clipboard.
class SystemClipboard final : public Clipboard {
 public:
  void setText(const QString& text) override;
};

// Keeps every text put on it, in order; the last one is what a paste would give.
class RecordingClipboard final : public Clipboard {
 public:
  void setText(const QString& text) override { texts_.push_back(text); }
  const std::vector<QString>& texts() const { return texts_; }
  QString text() const { return texts_.empty() ? QString() : texts_.back(); }

 private:
  std::vector<QString> texts_;
};

// The installed clipboard (the system's by default); never null.
Clipboard& clipboard();
// Not owned; null goes back to the system's.
void setClipboard(Clipboard* clipboard);
// clipboard().setText(text).
void setText(const QString& text);

}  // namespace platform::clipboard
