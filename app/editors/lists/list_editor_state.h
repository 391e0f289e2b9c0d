// The states of the list pages: ListEditorState behind the list and key-value editor pages (the opener's value
// edited in place and given back on leave; the page writes no setting), and OnDemandState behind the excluded
// Wi-Fi page (the list in excludeSSIDsProvider, written at once). Both keep their selection in itemsProvider
// under a page key of their own. Rows are keyed by position, so an opener's list that holds a text twice shows
// both rows; selecting such a text selects both, as the selection is a set of texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/editors/lists/list_kit.h"
#include "app/state/container/container.h"

namespace tarvolen::editors {

class ListEditorState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The key-value page: entries {key, value}, selected by key, compared as entries (an edited entry counts as
  // changed even when its texts come back). Set before `items`.
  Q_PROPERTY(bool keyValue READ keyValue WRITE setKeyValue NOTIFY changed)
  // The opener's value: texts, or [{key, value}] on the key-value page. Setting it starts the page afresh.
  Q_PROPERTY(QVariantList items READ result WRITE setItems NOTIFY changed)
  // {index, key, value, selected}, in order.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  // The title bar's Reset: nothing selected and the list differs from the one the page opened with.
  Q_PROPERTY(bool canReset READ canReset NOTIFY changed)
  Q_PROPERTY(QString pageKey READ pageKey CONSTANT)

 public:
  explicit ListEditorState(QObject* parent = nullptr);
  ListEditorState(state::ProviderContainer& container, QObject* parent = nullptr);
  ~ListEditorState() override;

  bool keyValue() const { return keyValue_; }
  void setKeyValue(bool on);
  void setItems(const QVariantList& items);
  QVariantList result() const;
  QVariantList rows() const;
  int count() const { return int(entries_.size()); }
  bool hasSelection() const;
  bool canReset() const;
  QString pageKey() const { return QString::fromStdString(pageKey_); }

  Q_INVOKABLE void toggle(int index);
  Q_INVOKABLE void selectAll();
  // Drops the selected entries without asking; the selection empties.
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE int dropIndex(int oldIndex, double centerY, double rowHeight) const;
  // The leave: with a selection it only clears it (false: the page stays); else true and the page closes with
  // `items`.
  Q_INVOKABLE bool leave();
  // The dialog's duplicate checks, "" to accept: a text (list page) or key (key-value page) that another entry
  // holds; `editedIndex` -1 when adding.
  Q_INVOKABLE QString checkText(const QString& text, int editedIndex) const;
  // The dialog's result (a text, or [key, value]) added (-1) or put at `index`.
  Q_INVOKABLE void applyEdit(int index, const QVariant& dialogResult);
  // The confirmed reset: the list the page opened with.
  Q_INVOKABLE void reset();

 signals:
  void changed();

 private:
  struct Entry {
    QString key;
    QString value;
    std::uint64_t id = 0;
  };
  void rebuildLater();
  std::vector<std::string> selectionTexts() const;
  bool selected(const Entry& e) const;

  state::ProviderContainer* container_ = nullptr;
  std::string pageKey_;
  std::unique_ptr<PageSelection> selection_;
  state::Subscription selectionWatch_;
  bool keyValue_ = false;
  std::vector<Entry> entries_;
  std::vector<Entry> initial_;
  std::uint64_t nextId_ = 1;
};

class OnDemandState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // {index, key, selected}
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(QString pageKey READ pageKey CONSTANT)

 public:
  explicit OnDemandState(QObject* parent = nullptr);
  OnDemandState(state::ProviderContainer& container, QObject* parent = nullptr);
  ~OnDemandState() override;

  QVariantList rows() const;
  int count() const { return int(list_.size()); }
  bool hasSelection() const;
  QString pageKey() const { return QString::fromStdString(pageKey_); }
  const std::vector<std::string>& list() const { return list_; }

  Q_INVOKABLE void toggle(int index);
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE int dropIndex(int oldIndex, double centerY, double rowHeight) const;
  // The SSID dialog for the row (-1: Add); the list changes when it closes with a new text.
  Q_INVOKABLE void edit(int index);
  // The back action: false when it only cleared the selection.
  Q_INVOKABLE bool back();

 signals:
  void changed();

 private:
  void bind();
  void store(std::vector<std::string> next);

  state::ProviderContainer* container_ = nullptr;
  std::string pageKey_;
  std::unique_ptr<PageSelection> selection_;
  std::vector<state::Subscription> subscriptions_;
  std::vector<std::string> list_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
