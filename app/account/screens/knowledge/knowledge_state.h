// The knowledge base page: the article list from the panel, the search over it (the list's texts lowered once),
// and one entry state per shown article, kept by the article's id while it stays shown: open or closed, and once
// opened with an empty listed body, the article fetched by id. An entry's body is cut into rich-text runs and
// pictures (articleBodyParts); links and pictures go through resolveArticleLink only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/account/api/service_records.h"
#include "app/account/screens/knowledge/knowledge_text.h"
#include "app/state/container/async_value.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

bool articleMatchesQuery(const KnowledgeArticle& article, const QString& query);

struct ArticleLinkHooks {
  std::function<void(QString)> notice;       // default: the notice overlay
  std::function<bool(const QUrl&)> launch;   // default: the platform's URL launcher; true when it took the URL
};

// A tapped link: resolved against the base, else "This link is not supported in the app"; a launch the system
// refuses gives "Unable to open the link" while `shown` holds.
QCoro::Task<void> openArticleLink(QString href, QString base, ArticleLinkHooks hooks, std::weak_ptr<bool> shown);

class KnowledgeArticleEntry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the knowledge page")
  Q_PROPERTY(qint64 articleId READ articleId CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString category READ category NOTIFY changed)
  Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY changed)
  // "loading", "failed" or "body".
  Q_PROPERTY(QString view READ view NOTIFY changed)
  // "No data" in place of the body.
  Q_PROPERTY(bool noData READ noData NOTIFY changed)
  // {kind: "text", html} or {kind: "image", uri, alt}, in order.
  Q_PROPERTY(QVariantList parts READ parts NOTIFY changed)

 public:
  KnowledgeArticleEntry(state::ProviderContainer& container, KnowledgeArticle listed, ArticleLinkHooks hooks,
                        QObject* parent = nullptr);
  ~KnowledgeArticleEntry() override;

  qint64 articleId() const { return listed_.id; }
  QString title() const { return QString::fromStdString(listed_.title); }
  QString category() const { return QString::fromStdString(listed_.category); }
  bool expanded() const { return expanded_; }
  // Opening an entry whose listed body is blank switches it, once, to the article fetched by id.
  void setExpanded(bool expanded);
  bool loadsFullArticle() const { return loadFullArticle_; }
  QString view() const;
  bool noData() const;
  const QVariantList& parts() const { return parts_; }
  void setListed(KnowledgeArticle listed);

  Q_INVOKABLE void retry();
  Q_INVOKABLE void openLink(const QString& href);

 signals:
  void changed();

 private:
  void rebuild();
  QString base() const;

  state::ProviderContainer& container_;
  KnowledgeArticle listed_;
  ArticleLinkHooks hooks_;
  bool expanded_ = false;
  bool loadFullArticle_ = false;
  QString shownBody_;
  bool bodyKnown_ = false;
  QVariantList parts_;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class KnowledgeBasePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "loading", "failed" or "content".
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
  Q_PROPERTY(bool clearShown READ clearShown NOTIFY searchChanged)
  // The matching entries (KnowledgeArticleEntry), in list order.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  Q_PROPERTY(bool noMatch READ noMatch NOTIFY changed)

 public:
  explicit KnowledgeBasePageState(QObject* parent = nullptr);
  KnowledgeBasePageState(state::ProviderContainer& container, ArticleLinkHooks hooks, QObject* parent = nullptr);
  ~KnowledgeBasePageState() override;

  const QString& view() const { return view_; }
  const QString& errorText() const { return errorText_; }
  const QString& searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  QString query() const { return searchText_.trimmed(); }
  bool clearShown() const { return !query().isEmpty(); }
  const QVariantList& entries() const { return entries_; }
  bool noMatch() const { return view_ == u"content" && entries_.isEmpty(); }
  KnowledgeArticleEntry* entryFor(std::int64_t id) const;
  // How often the list's search texts were built (once per list).
  int indexBuilds() const { return indexBuilds_; }

  Q_INVOKABLE void clearSearch() { setSearchText({}); }
  Q_INVOKABLE void retry();

 signals:
  void changed();
  void searchChanged();

 private:
  void bind();
  void rebuildList();
  void refilter();

  state::ProviderContainer* container_ = nullptr;
  ArticleLinkHooks hooks_;
  QString view_ = QStringLiteral("loading");
  QString errorText_;
  QString searchText_;
  std::vector<KnowledgeArticle> articles_;
  std::optional<std::vector<KnowledgeArticle>> indexedFor_;
  KnowledgeSearchIndex index_;
  int indexBuilds_ = 0;
  std::map<std::int64_t, KnowledgeArticleEntry*> entryById_;
  QVariantList entries_;
  std::vector<state::Subscription> subscriptions_;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuildList(); }};
};

}  // namespace tarvolen::account
