/*
 * Drives the knowledge base page: a searchable list of articles, each with its own entry object
 * that renders the body and opens links. A change of the article list leads to a rebuild that
 * picks the view, renews the search index when the articles differ, then filters; a new search
 * query only filters. Filtering reuses entries by article id, so an entry that stays in the list
 * keeps its expanded state and loaded body. An entry shows the listed body, or fetches the full
 * article when it is first expanded with a blank one.
 */
#include "app/account/screens/knowledge/knowledge_state.h"

#include <QVariantMap>

#include "app/account/api/notice_markdown.h"
#include "app/account/api/panel_error.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_data_providers.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "platform/launcher/url_launcher.h"

namespace tarvolen::account {

namespace {

ArticleSearchText searchTextOf(const KnowledgeArticle& a) {
  return {QString::fromStdString(a.title), QString::fromStdString(a.category), QString::fromStdString(a.body)};
}

// Fills only the hooks left empty, so applying it again to filled hooks changes nothing. Entries
// do so on construction, and openArticleLink does it once more for callers that pass bare hooks.
ArticleLinkHooks withDefaults(ArticleLinkHooks hooks) {
  if (!hooks.notice) hooks.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!hooks.launch) hooks.launch = [](const QUrl& url) { return ::platform::launcher::urlLauncher().openUrl(url); };
  return hooks;
}

QVariantList partsToVariant(const std::vector<ArticleBodyPart>& parts) {
  QVariantList out;
  for (const auto& p : parts) {
    if (p.kind == ArticleBodyPart::Kind::text)
      out << QVariantMap{{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("html"), p.html}};
    else
      out << QVariantMap{{QStringLiteral("kind"), QStringLiteral("image")},
                         {QStringLiteral("uri"), p.imageUri.toString()},
                         {QStringLiteral("alt"), p.altText}};
  }
  return out;
}

}  // namespace

// A blank query matches every article.
bool articleMatchesQuery(const KnowledgeArticle& article, const QString& query) {
  const QString q = query.trimmed();
  return q.isEmpty() || articleTextMatches(articleSearchText(searchTextOf(article)), q);
}

QCoro::Task<void> openArticleLink(QString href, QString base, ArticleLinkHooks hooks, std::weak_ptr<bool> shown) {
  hooks = withDefaults(std::move(hooks));
  const l10n::AppLocalizations m;
  const std::optional<QUrl> url = resolveArticleLink(href, base);
  if (!url) {
    hooks.notice(m.linkNotSupported());
    co_return;
  }
  bool opened = false;
  try {
    // A launcher that throws counts as one that returned false, so both end in the same notice.
    opened = hooks.launch(*url);
  } catch (...) {
    opened = false;
  }
  // The pointer expires with its owner, so a link that fails after the entry is gone stays silent.
  // The notice for an unsupported link needs no such check, as nothing has been launched by then.
  if (!opened && shown.lock()) hooks.notice(m.unableToOpenLink());
}

KnowledgeArticleEntry::KnowledgeArticleEntry(state::ProviderContainer& container, KnowledgeArticle listed,
                                             ArticleLinkHooks hooks, QObject* parent)
    : QObject(parent), container_(container), listed_(std::move(listed)), hooks_(withDefaults(std::move(hooks))) {
  subscriptions_.push_back(
      container_.listen<ServiceConfig>(serviceConfigProvider, [this](const auto&, const auto&) {
        // The base address comes from the service configuration and goes into the rendered parts.
        // The body text may be the same as before, so the flag has to be cleared to force a new
        // rendering.
        bodyKnown_ = false;
        rebuild();
      }));
  rebuild();
}

KnowledgeArticleEntry::~KnowledgeArticleEntry() { *alive_ = false; }

QString KnowledgeArticleEntry::base() const { return noticeBaseAddress(container_.read(serviceConfigProvider)); }

// Expects an article with the id the entry already has: refilter finds entries by id, and the
// full-article subscription is bound to it.
void KnowledgeArticleEntry::setListed(KnowledgeArticle listed) {
  if (listed == listed_) return;
  listed_ = std::move(listed);
  bodyKnown_ = false;
  rebuild();
}

void KnowledgeArticleEntry::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  // The full article is requested at most once per entry. loadFullArticle_ is not reset, so
  // closing and opening again adds no second subscription.
  if (expanded_ && !loadFullArticle_ && QString::fromStdString(listed_.body).trimmed().isEmpty()) {
    loadFullArticle_ = true;
    bodyKnown_ = false;
    subscriptions_.push_back(container_.listen<state::AsyncValue<KnowledgeArticle>>(
        knowledgeArticleProvider(listed_.id), [this](const auto&, const auto&) {
          bodyKnown_ = false;
          rebuild();
        }));
  }
  rebuild();
}

// The order of the checks matters: a value wins over an error or a reload, so a body already
// loaded stays visible. An error shows as "failed" only once no load is running, so a retry shows
// "loading" instead.
QString KnowledgeArticleEntry::view() const {
  if (!loadFullArticle_) return QStringLiteral("body");
  const auto a = container_.read(knowledgeArticleProvider(listed_.id));
  if (a.hasValue()) return QStringLiteral("body");
  if (a.hasError() && !a.isLoading()) return QStringLiteral("failed");
  return QStringLiteral("loading");
}

// The view is checked first because shownBody_ is also empty while the full article loads or after
// it failed.
bool KnowledgeArticleEntry::noData() const { return view() == u"body" && looksLikeHtml(shownBody_).isEmpty(); }

void KnowledgeArticleEntry::rebuild() {
  QString body;
  if (!loadFullArticle_) {
    body = QString::fromStdString(listed_.body);
  } else {
    const auto a = container_.read(knowledgeArticleProvider(listed_.id));
    // Without a value the body stays empty, and view() tells loading from failure.
    if (const KnowledgeArticle* full = a.valueOrNull()) body = QString::fromStdString(full->body);
  }
  // Only the shown body is rendered: a closed entry costs nothing.
  if (!bodyKnown_ || body != shownBody_) {
    shownBody_ = body;
    bodyKnown_ = true;
    parts_ = partsToVariant(articleBodyParts(shownBody_, base()));
  }
  emit changed();
}

// Does nothing while the listed body is in use, since no separate load stands behind it.
void KnowledgeArticleEntry::retry() {
  if (loadFullArticle_) container_.invalidate(knowledgeArticleProvider(listed_.id));
}

void KnowledgeArticleEntry::openLink(const QString& href) {
  // The task can be dropped: QCoro starts it at once and it contains no co_await, so it has
  // finished when the call returns.
  auto running = openArticleLink(href, base(), hooks_, alive_);
  (void)running;
}

KnowledgeBasePageState::KnowledgeBasePageState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()) {
  bind();
}

KnowledgeBasePageState::KnowledgeBasePageState(state::ProviderContainer& container, ArticleLinkHooks hooks,
                                               QObject* parent)
    : QObject(parent), container_(&container), hooks_(std::move(hooks)) {
  bind();
}

// The entries are children: they go with the page.
KnowledgeBasePageState::~KnowledgeBasePageState() = default;

void KnowledgeBasePageState::bind() {
  // Without a container the page stays inert: no subscription, no entries, and retry() does
  // nothing.
  if (!container_) return;
  subscriptions_.push_back(container_->listen<state::AsyncValue<std::vector<KnowledgeArticle>>>(
      knowledgeArticlesProvider, [this](const auto&, const auto&) { rebuildSoon_.request(); }));
  rebuildList();
}

KnowledgeArticleEntry* KnowledgeBasePageState::entryFor(std::int64_t id) const {
  const auto it = entryById_.find(id);
  return it == entryById_.end() ? nullptr : it->second;
}

void KnowledgeBasePageState::setSearchText(const QString& text) {
  if (text == searchText_) return;
  const QString before = query();
  searchText_ = text;
  emit searchChanged();
  // A text change that leaves the query the same updates the search field but does not touch the
  // entries.
  if (query() != before) refilter();
}

void KnowledgeBasePageState::retry() {
  if (container_) container_->invalidate(knowledgeArticlesProvider);
}

void KnowledgeBasePageState::rebuildList() {
  if (!container_) return;
  const auto list = container_->read(knowledgeArticlesProvider);
  errorText_.clear();
  // An older list stays on screen while a reload runs, even after an error. Once loading has ended
  // with an error, the failed view replaces it.
  if (const auto* articles = list.valueOrNull(); articles && !(list.hasError() && !list.isLoading())) {
    view_ = QStringLiteral("content");
    articles_ = *articles;
    // The index returns positions into articles_, so both must describe the same list. Comparing
    // contents avoids a new index when a reload brings equal articles.
    if (!indexedFor_ || *indexedFor_ != articles_) {
      std::vector<ArticleSearchText> texts;
      texts.reserve(articles_.size());
      for (const auto& a : articles_) texts.push_back(searchTextOf(a));
      index_ = KnowledgeSearchIndex(texts);
      indexedFor_ = articles_;
      ++indexBuilds_;
    }
  } else if (list.hasError()) {
    view_ = QStringLiteral("failed");
    errorText_ = panelErrorText(list.error());
  } else {
    view_ = QStringLiteral("loading");
  }
  refilter();
}

// Moves each entry still wanted from entryById_ to kept, so the old map ends up holding only those
// to delete. With 1, 2 and 3 shown and 2 and 4 matching, 2 is reused, 4 is created, 1 and 3 go.
// Outside the content view nothing is kept, so all entries go.
void KnowledgeBasePageState::refilter() {
  entries_.clear();
  std::map<std::int64_t, KnowledgeArticleEntry*> kept;
  if (view_ == u"content") {
    for (const int i : index_.matching(query())) {
      const KnowledgeArticle& a = articles_[static_cast<std::size_t>(i)];
      KnowledgeArticleEntry* entry = nullptr;
      // A repeated id gets the entry made for its first match; that object is then listed twice
      // and keeps the first article's data.
      if (const auto k = kept.find(a.id); k != kept.end()) {
        entry = k->second;
      } else if (const auto it = entryById_.find(a.id); it != entryById_.end()) {
        entry = it->second;
        entryById_.erase(it);
        entry->setListed(a);
        kept.emplace(a.id, entry);
      } else {
        // The page is the parent and so owns the entry until deleteLater or its own end.
        entry = new KnowledgeArticleEntry(*container_, a, hooks_, this);
        kept.emplace(a.id, entry);
      }
      entries_ << QVariant::fromValue<QObject*>(entry);
    }
  }
  // Entries that left the shown list lose their state.
  for (auto& [id, entry] : entryById_) entry->deleteLater();
  // Deletion above is deferred because QML may hold the old pointers until changed() makes it read
  // the new list.
  entryById_ = std::move(kept);
  emit changed();
}

}  // namespace tarvolen::account
