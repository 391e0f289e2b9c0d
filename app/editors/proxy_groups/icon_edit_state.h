// The icon page of the group editor: the URL field (at most 2048 characters), the recorded icons matching it and
// a preview of a remote image. Every change of the text searches again 600 ms after the last one; a search cancels
// the previous download and clears the preview first.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/database/schema.h"
#include "app/ui_kit/icons/icon_file_cache.h"
#include "app/ui_kit/icons/icon_preview.h"

namespace tarvolen::database {
class IconRecordsDao;
}  // namespace tarvolen::database

namespace tarvolen::state {
class Clock;
class KeyedDebouncer;
}  // namespace tarvolen::state

namespace tarvolen::editors {

class IconEditState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int maxLength READ maxLength CONSTANT)
  // One map per record: url.
  Q_PROPERTY(QVariantList suggestions READ suggestions NOTIFY suggestionsChanged)
  Q_PROPERTY(QString previewFile READ previewFile NOTIFY previewChanged)
  Q_PROPERTY(bool previewSvg READ previewSvg NOTIFY previewChanged)
  Q_PROPERTY(double previewOpacity READ previewOpacity NOTIFY previewChanged)
  Q_PROPERTY(double previewScale READ previewScale NOTIFY previewChanged)
  Q_PROPERTY(double previewSlot READ previewSlot NOTIFY previewChanged)

 public:
  static constexpr int kMaxLength = 2048;

  // The application's icon cache, records, clock and debouncer.
  explicit IconEditState(QObject* parent = nullptr);
  IconEditState(ui_kit::IconFileCache* files, database::IconRecordsDao& dao, state::Clock& clock,
                state::KeyedDebouncer& debouncer, QObject* parent = nullptr);
  ~IconEditState() override;

  QString text() const { return text_; }
  // A text over the cap is refused whole; each accepted change schedules the search.
  void setText(const QString& text);
  // The dialog's start: the group's icon, then one search at once.
  Q_INVOKABLE void start(const QString& icon);
  int maxLength() const { return kMaxLength; }
  QVariantList suggestions() const;
  const std::vector<database::IconRecord>& records() const { return records_; }
  QString previewFile() const;
  bool previewSvg() const;
  double previewOpacity() const;
  double previewScale() const;
  double previewSlot() const;

  void search();
  int searches() const { return searches_; }
  int downloads() const { return downloads_; }
  // What the frame's close returns: the field's text.
  Q_INVOKABLE QString closeResult() const { return text_; }
  // A tapped suggestion becomes the text and the result.
  Q_INVOKABLE QString pick(int index);
  // The page leaves: results after this change nothing.
  Q_INVOKABLE void close();

 signals:
  void textChanged();
  void suggestionsChanged();
  void previewChanged();

 private:
  class Context;
  void init(ui_kit::IconFileCache* files, database::IconRecordsDao* dao, state::Clock& clock,
            state::KeyedDebouncer& debouncer);

  ui_kit::IconFileCache* files_ = nullptr;
  database::IconRecordsDao* dao_ = nullptr;
  state::KeyedDebouncer* debouncer_ = nullptr;
  std::unique_ptr<ui_kit::IconPreviewController> preview_;
  std::shared_ptr<Context> context_;
  ui_kit::IconFileCache::Subscription download_;
  QString text_;
  std::vector<database::IconRecord> records_;
  int previewListener_ = 0;
  int searches_ = 0;
  int downloads_ = 0;
};

}  // namespace tarvolen::editors
