// The knowledge page's state against the stand-in panel: the search over the list, entries that fetch their
// article once and keep their state while the query changes, links through the launcher; and the article
// pictures downloaded from the stand-in panel (PNG and AVIF, with and without a length).
#include <QBuffer>
#include <gtest/gtest.h>

#include "app/account/screens/knowledge/knowledge_state.h"
#include "app/account/views/article_image.h"
#include "tests/app/account/help/help_session_support.h"
#include "tests/support/recording_url_launcher.h"

namespace tarvolen::account::testing {
namespace {

constexpr const char* kList = "/api/v1/user/knowledge/fetch";

class KnowledgeTest : public HelpSessionTest {
 protected:
  void SetUp() override {
    HelpSessionTest::SetUp();
    // The path ends in a slash, so "guide/x" resolves below /help/ while "/img/a.png" starts at
    // the host's root.
    config_.webBaseUrl = "https://docs.example.test/help/";
    publishServiceConfig(config_);
    // Article 3 has a body of blanks, which counts as no body, so expanding it has to fetch the
    // article by its id. The other two are complete in the list.
    panel_.route("GET", std::string(kList) + "?language=zh-CN",
                 ok(R"({"Guides":[{"id":1,"title":"Windows setup","body":"Install the client."},)"
                    R"({"id":2,"title":"Billing","body":"<p>Pay with a card</p>"}],)"
                    R"("FAQ":[{"id":3,"title":"Short","body":"  "}]})"));
    // The text contains a closing bracket followed by a quote, which would end a plain raw string
    // early, hence the x delimiters. The \n reaches the panel's answer as a JSON escape and
    // becomes a line break when parsed.
    panel_.route("GET", std::string(kList) + "?id=3&language=zh-CN",
                 ok(R"x({"id":3,"title":"Short","body":"Full text\nsecond line [guide](guide/x) )x"
                    R"x(![shot](/img/a.png) ![local](file:///etc/hosts) [mail](mailto:a@b.test)"})x"));
  }
  // Needs signIn first, and waits for the list, so a test whose list fails has to build the page
  // itself.
  std::unique_ptr<KnowledgeBasePageState> page() {
    auto p = std::make_unique<KnowledgeBasePageState>(*c, ArticleLinkHooks{noticeHook(), {}});
    EXPECT_TRUE(tarvolen::testing::waitFor([&] { return p->view() == "content"; }));
    return p;
  }
  static std::vector<qint64> shownIds(const KnowledgeBasePageState& p) {
    std::vector<qint64> ids;
    for (const QVariant& v : p.entries()) ids.push_back(qobject_cast<KnowledgeArticleEntry*>(v.value<QObject*>())->articleId());
    return ids;
  }
  // The list and the single articles share one path. Just the article requests have "id=" in their
  // query, as the list sends the language alone.
  std::size_t articleFetches() const {
    std::size_t n = 0;
    for (const auto& r : panel_.log()) n += r.path == kList && r.query.find("id=") != std::string::npos;
    return n;
  }
};

TEST_F(KnowledgeTest, TheSearchMatchesAnyCaseAndLowersTheListOnce) {
  signIn();
  auto p = page();
  EXPECT_EQ(shownIds(*p), (std::vector<qint64>{1, 2, 3}));
  EXPECT_FALSE(p->clearShown());
  struct Case {
    const char* text;
    std::vector<qint64> ids;
  };
  const Case cases[] = {
      {"WINDOWS", {1}},   // the title in lower case
      {"guides", {1, 2}}, // the category
      {"CARD", {2}},      // the body
      {"p", {1, 2}},      // "p" is a tag of the HTML body (and in "setup")
      {"   ", {1, 2, 3}},
      {"zzz", {}},
  };
  for (const auto& k : cases) {
    p->setSearchText(QString::fromUtf8(k.text));
    EXPECT_EQ(shownIds(*p), k.ids) << k.text;
    // The clear button follows the trimmed text, so typing blanks does not bring it up.
    EXPECT_EQ(p->clearShown(), !QString::fromUtf8(k.text).trimmed().isEmpty()) << k.text;
  }
  // Relies on the table's last query, "zzz", still being set.
  EXPECT_TRUE(p->noMatch());
  p->clearSearch();
  EXPECT_EQ(shownIds(*p), (std::vector<qint64>{1, 2, 3}));
  EXPECT_FALSE(p->noMatch());
  // Six queries and a clear went through one index: it is rebuilt for a new list, not for a new
  // query.
  EXPECT_EQ(p->indexBuilds(), 1);
  EXPECT_EQ(requests("GET", kList), 1u);
}

TEST_F(KnowledgeTest, AnEmptyBodyIsFetchedOnceAndEntriesKeepTheirState) {
  signIn();
  tarvolen::testing::RecordingUrlLauncher launcher;
  auto p = page();
  KnowledgeArticleEntry* listed = p->entryFor(1);
  KnowledgeArticleEntry* empty = p->entryFor(3);
  ASSERT_TRUE(listed && empty);
  // This entry came with its body in the list, so it can show it at once and has nothing to load.
  listed->setExpanded(true);
  EXPECT_EQ(listed->view(), QStringLiteral("body"));
  EXPECT_FALSE(listed->loadsFullArticle());
  empty->setExpanded(true);
  EXPECT_TRUE(empty->loadsFullArticle());
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return empty->view() == "body"; }));
  // Closing and opening again must use the article already loaded. The events run for a moment so
  // that a second request would show in the log.
  empty->setExpanded(false);
  empty->setExpanded(true);
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(articleFetches(), 1u);

  // The fetched body: text, the https picture resolved against the web base, no "file:" picture.
  const QVariantList parts = empty->parts();
  std::vector<QString> images;
  for (const QVariant& v : parts) {
    const QVariantMap m = v.toMap();
    if (m.value("kind") == "image") images.push_back(m.value("uri").toString());
    else EXPECT_FALSE(m.value("html").toString().contains("<img", Qt::CaseInsensitive));
  }
  // The body has two pictures, and just the one that resolves to a web address becomes a picture
  // part.
  EXPECT_EQ(images, std::vector<QString>{QStringLiteral("https://docs.example.test/img/a.png")});

  // The entry keeps its state while the query changes around it.
  p->setSearchText(QStringLiteral("short"));
  EXPECT_EQ(shownIds(*p), (std::vector<qint64>{3}));
  // Compares pointers: it must be the same object as before the search, since a new entry would be
  // collapsed and fetch its article again.
  EXPECT_EQ(p->entryFor(3), empty);
  EXPECT_TRUE(empty->expanded());
  p->setSearchText(QString());
  EXPECT_EQ(p->entryFor(3), empty);
  EXPECT_EQ(articleFetches(), 1u);

  // Links: a relative one reaches the launcher as https; a mail link is not supported.
  empty->openLink(QStringLiteral("guide/x"));
  empty->openLink(QStringLiteral("mailto:a@b.test"));
  // Waits for both outcomes together, because the relative link ends at the launcher and the mail
  // link in a notice.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return launcher.opened.size() == 1 && notices.size() == 1; }));
  EXPECT_EQ(launcher.opened[0].toString(), QStringLiteral("https://docs.example.test/help/guide/x"));
  EXPECT_EQ(notices, std::vector<std::string>{"This link is not supported in the app"});
  // From here the launcher reports failure, so a valid web link also ends in a notice, with a
  // different text from an unsupported one.
  launcher.answer = false;
  empty->openLink(QStringLiteral("https://other.example.test/"));
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return notices.size() == 2; }));
  EXPECT_EQ(notices[1], "Unable to open the link");
}

TEST_F(KnowledgeTest, AFailedListShowsTheErrorAndRetryReloadsIt) {
  // Replaces the good list from SetUp before signing in, so the page's first load is the one that
  // fails.
  panel_.route("GET", std::string(kList) + "?language=zh-CN", answerWith(500, "down"));
  signIn();
  // Built directly, because the page helper waits for content that does not come here.
  KnowledgeBasePageState p(*c, ArticleLinkHooks{noticeHook(), {}});
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return p.view() == "failed"; }));
  EXPECT_FALSE(p.errorText().isEmpty());
  panel_.route("GET", std::string(kList) + "?language=zh-CN", ok(R"({"A":[{"id":9,"title":"Back"}]})"));
  p.retry();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return p.view() == "content"; }));
  EXPECT_EQ(shownIds(p), std::vector<qint64>{9});
}

QByteArray pngFile(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::green);
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  image.save(&b, "PNG");
  return out;
}

TEST_F(KnowledgeTest, PicturesDecodeByTheirSuffixWithTheirProgress) {
  // The items below are given no client of their own and fall back to this one. It belongs to the
  // fixture, so the pointer is cleared at the end of the test before the client goes away.
  ArticleImageItem::setFallbackClient(&http());
  const QByteArray png = pngFile(QSize(40, 30));
  const QByteArray avif = ::tarvolen::testing::avifFile(QSize(24, 16), Qt::red);
  ASSERT_FALSE(avif.isEmpty());
  const auto route = [&](const char* path, const QByteArray& body, bool chunked) {
    // The content type is the same neutral one for each picture, so it cannot help to choose a
    // decoder; that leaves the path's suffix.
    PanelRoute r = answerWith(200, body.toStdString(), "application/octet-stream");
    // A chunked answer carries no length, so the item cannot tell how much is still to come and
    // its progress stays indeterminate.
    r.chunked = chunked;
    panel_.route("GET", path, r);
  };
  route("/img/a.png", png, false);
  route("/img/b.AVIF", avif, true);
  route("/img/c.avif", avif, false);
  route("/abc", png, false);  // shorter than ".avif": the standard decoder
  route("/img/broken.png", QByteArray("not a picture"), false);
  route("/img/avif-as-png.png", avif, false);
  struct Case {
    const char* path;
    const char* state;
    QSize size;
    bool usesAvif;
    bool determinate;  // a length was sent
  };
  // The last case serves valid AVIF bytes under a ".png" name. It ends broken, which shows that
  // the suffix decides and that the other decoder is not tried afterwards.
  const Case cases[] = {
      {"/img/a.png", "image", QSize(40, 30), false, true},
      {"/img/b.AVIF", "image", QSize(24, 16), true, false},
      {"/img/c.avif", "image", QSize(24, 16), true, true},
      {"/abc", "image", QSize(40, 30), false, true},
      {"/img/broken.png", "broken", QSize(), false, true},
      {"/img/avif-as-png.png", "broken", QSize(), false, true},
  };
  for (const auto& k : cases) {
    ArticleImageItem item;
    bool sawDeterminate = false;
    // Connected before the address is set, so that no progress is missed. Changes outside the
    // loading state are left out, because the case is about what the reader sees during the
    // download.
    QObject::connect(&item, &ArticleImageItem::progressChanged, [&] {
      if (item.stateName() == "loading") sawDeterminate |= item.determinate();
    });
    item.setImageUri(QString::fromStdString(panel_.base()) + QString::fromUtf8(k.path));
    EXPECT_EQ(item.stateName(), QStringLiteral("loading")) << k.path;
    ASSERT_TRUE(tarvolen::testing::waitFor([&] { return item.stateName() != "loading"; })) << k.path;
    EXPECT_EQ(item.stateName(), QString::fromUtf8(k.state)) << k.path;
    // A broken picture reports the default QSize, which is invalid, and not 0 by 0.
    EXPECT_EQ(item.imageSize(), k.size) << k.path;
    EXPECT_EQ(item.avif(), k.usesAvif) << k.path;
    EXPECT_EQ(sawDeterminate, k.determinate) << k.path;
  }
  // Not a web address with a host: broken at once, nothing asked.
  ArticleImageItem local;
  local.setImageUri(QStringLiteral("file:///etc/hosts"));
  // The state is checked without running the event loop, so the address must be refused inside
  // setImageUri itself.
  EXPECT_EQ(local.stateName(), QStringLiteral("broken"));
  ArticleImageItem::setFallbackClient(nullptr);
}

}  // namespace
}  // namespace tarvolen::account::testing
