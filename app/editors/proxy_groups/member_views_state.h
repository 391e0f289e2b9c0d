// The four member pickers of the group editor: the proxies and providers lists with their removals, and the add
// views. A tap puts a name into the view's pending set (itemsProvider under the view's own key); 450 ms (removals)
// or 350 ms (additions) after the last change of a set its names are applied to the edited group in one change.
// Names still pending when the view closes are applied as it closes: their rows have already animated away.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/editors/proxy_groups/proxy_group_editor_state.h"
#include "app/state/container/container.h"

namespace tarvolen::editors {

class ProxyGroupMembersState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tarvolen::editors::ProxyGroupEditorState* editor READ editor WRITE setEditor NOTIFY changed)
  Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY changed)
  Q_PROPERTY(QString viewKey READ viewKey CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(bool includeAll READ includeAll NOTIFY changed)
  // Edit views: one map per member (name, subtitle, marked, position, invalid, invalidText). Add views: one map per
  // section (key, title, rows of name, subtitle, marked, position).
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  enum Kind { EditProxies, AddProxies, EditProviders, AddProviders };
  Q_ENUM(Kind)

  static constexpr std::chrono::milliseconds kRemoveDelay{450};
  static constexpr std::chrono::milliseconds kAddDelay{350};

  explicit ProxyGroupMembersState(QObject* parent = nullptr);
  ProxyGroupMembersState(ProxyGroupEditorState* editor, Kind kind, QObject* parent = nullptr);
  ~ProxyGroupMembersState() override;

  ProxyGroupEditorState* editor() const { return editor_; }
  void setEditor(ProxyGroupEditorState* editor);
  Kind kind() const { return kind_; }
  void setKind(Kind kind);
  QString viewKey() const { return viewKey_; }
  QString title() const;
  QString emptyText() const;
  bool empty() const;
  bool includeAll() const;
  QVariantList rows() const;

  // The section's pending set key: the view key, or it followed by "_targets", "_groups" or "_proxies".
  std::string setKey(const QString& section = {}) const;
  std::vector<std::string> pending(const QString& section = {}) const;

  // The minus or plus button: the name joins the pending set (a name already there changes nothing).
  Q_INVOKABLE void mark(const QString& name, const QString& section = {});
  // The end of a row's exit animation: the removal's delay starts again.
  Q_INVOKABLE void handleRealRemove();
  Q_INVOKABLE void toggleIncludeAll();
  // A drop: from the old index to the index after the move.
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE int dropIndex(int from, double centreY, double rowHeight) const;
  // The view leaves: what is pending is applied now.
  Q_INVOKABLE void close();

 signals:
  void changed();

 private:
  void bind();
  // Announced from the event loop: a watcher that reads the rows at once would read states still being made.
  void changedLater();
  bool changePending_ = false;
  bool isEdit() const { return kind_ == EditProxies || kind_ == EditProviders; }
  MemberList list() const { return kind_ == EditProxies || kind_ == AddProxies ? MemberList::proxies : MemberList::use; }
  std::vector<QString> sections() const;
  void schedule(const QString& section);
  void commit(const QString& section);
  std::string debounceKey(const QString& section) const;

  QPointer<ProxyGroupEditorState> editor_;
  Kind kind_ = EditProxies;
  QString viewKey_;
  bool closed_ = false;
  mutable bool computing_ = false;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
