// The help and invitation pages' plain rules: the knowledge search, HTML told from Markdown, article links and
// pictures, the article body's runs; the register link, the commission pager and the transfer amount; AVIF
// decoding and the invitation QR code read back with zbar.
#include <cmath>
#include <cstring>

#include <QBuffer>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTextDocument>
#include <avif/avif.h>
#include <gtest/gtest.h>

#include "app/account/screens/invite/invite_text.h"
#include "app/account/screens/knowledge/knowledge_text.h"
#include "app/account/views/article_image.h"
#include "platform/avif/avif_image_handler.h"
#include "platform/qr/qr_decoder.h"
#include "platform/qr/qr_encoder.h"
#include "tests/app/account/help/help_test_support.h"

namespace tarvolen::account {
namespace {

// Feeds fixed inputs to the functions behind the knowledge and invitation pages and compares what
// comes back, with no session or panel involved. The article tests go from searching and
// flattening a body, through resolving its links, to the text and picture runs it is cut into. The
// invitation tests cover the register link, the pager, the amounts and the QR code. Picture tests
// encode their own AVIF bytes and decode them again. One test changes Qt's process-wide image
// allocation limit and puts it back, since later tests share it.
class HelpTextTest : public ::testing::Test {
 protected:
  HelpTextTest() { ::tarvolen::testing::quickApp("app_account_help_test"); }
};

// The index is built once from the list and then asked repeatedly; it answers with positions in
// that list, in list order, not with article ids.
TEST_F(HelpTextTest, TheSearchLowersEachArticleOnceAndMatchesAnyCase) {
  const std::vector<ArticleSearchText> list = {
      {"windows setup", "Guides", "Install the client."},
      {"Payments", "billing", "<p>Pay with CARD</p>"},
      {"Other", "SETUP", "nothing"},
      {"Plain", "", "no markup here"},
  };
  const KnowledgeSearchIndex index(list);
  struct Case {
    const char* query;
    std::vector<int> expected;
  };
  // Queries are trimmed and compared without regard to case, so "  Install  " finds the body of
  // article 0. A query with nothing left after trimming filters nothing out.
  const Case cases[] = {
      {"SETUP", {0, 2}},       // title in lower case, category in capitals
      {"Card", {1}},           // body in capitals
      {"   ", {0, 1, 2, 3}},   // blanks: everything
      {"", {0, 1, 2, 3}},
      {"p", {0, 1, 2, 3}},     // "p" is in every one (setup, <p>, Plain)
      {"<p>", {1}},            // the raw body is searched, markup included
      {"zzz", {}},
      {"  Install  ", {0}},
  };
  for (const auto& k : cases) EXPECT_EQ(index.matching(QString::fromUtf8(k.query)), k.expected) << k.query;
  // The category is stored as "billing" and the query is in capitals, so the single-article match
  // has to lower the query as well as the article.
  EXPECT_TRUE(articleTextMatches(articleSearchText(list[1]), QStringLiteral("BILLING")));
}

// looksLikeHtml hands back the text to show, not a yes or no. A body with a listed element is
// flattened to lines, other bodies come back as Markdown, and both are trimmed.
TEST_F(HelpTextTest, HtmlIsFlattenedAndEverythingElseIsMarkdown) {
  struct Case {
    const char* body;
    const char* expected;
  };
  // Closing a paragraph and opening the next gives one line break, not two, and breaks at either
  // end are trimmed away. The last case shows that blanks inside a tag do not stop it from being
  // recognised.
  const Case cases[] = {
      {"<P>First</P><P>Second</P>", "First\nSecond"},  // tags in capitals
      {"a <span>lone</span> span", "a lone span"},
      {"a <foo> b", "a <foo> b"},                      // not a listed element: Markdown, untouched
      {"  **bold**  ", "**bold**"},
      {"   ", ""},
      {"<br/>line", "line"},
      {"<divx>not a div</divx>", "<divx>not a div</divx>"},  // \b: "divx" is no "div"
      {"< / TABLE >", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(looksLikeHtml(QString::fromUtf8(k.body)), QString::fromUtf8(k.expected)) << k.body;
}

// An article's text is foreign input, so a link counts only if it ends up as http or https with a
// host, whatever base it is resolved against.
TEST_F(HelpTextTest, ArticleLinksResolveOnlyToWebAddressesWithAHost) {
  const QString base = QStringLiteral("https://panel.example/sub/");
  struct Case {
    const char* text;
    const char* base;
    const char* expected;  // "" for none
  };
  // A leading slash replaces the base's path, so "/img/a.png" loses "/sub/", while "guide/b.html"
  // stays below it because the base ends in a slash. "//cdn.example/c.png" takes just the scheme
  // from the base. An absolute address needs no base.
  const Case cases[] = {
      {"/img/a.png", "https://panel.example/sub/", "https://panel.example/img/a.png"},
      {"guide/b.html", "https://panel.example/sub/", "https://panel.example/sub/guide/b.html"},
      {"//cdn.example/c.png", "https://panel.example/", "https://cdn.example/c.png"},
      {"http://other.example/x", "", "http://other.example/x"},
      {"/img/a.png", "panel.example", ""},        // a base without a scheme or host
      {"/img/a.png", "file:///srv/www/", ""},     // a host-less base
      {"/img/a.png", "", ""},
      {"mailto:someone@example.com", "https://panel.example/", ""},
      {"file:///etc/passwd", "https://panel.example/", ""},
      {"data:image/png;base64,AAAA", "https://panel.example/", ""},
      {"javascript:alert(1)", "https://panel.example/", ""},
      {"https:///nohost", "https://panel.example/", ""},
      {"   ", "https://panel.example/", ""},
      {"http://exa mple.com/", "https://panel.example/", ""},
  };
  for (const auto& k : cases) {
    const auto r = resolveArticleLink(QString::fromUtf8(k.text), QString::fromUtf8(k.base));
    // A missing result becomes a null string, which Qt treats as equal to the table's "".
    EXPECT_EQ(r ? r->toString() : QString(), QString::fromUtf8(k.expected)) << k.text << " | " << k.base;
  }
  (void)base;
}

// Runs come back in reading order. Pictures are taken out of the HTML and returned as separate
// parts with resolved addresses, so the text view meets no image tag that it would try to load.
TEST_F(HelpTextTest, TheBodyIsCutAtResolvablePicturesAndLoadsNothingItself) {
  const QString base = QStringLiteral("https://panel.example/");
  {
    const auto parts = articleBodyParts(QStringLiteral("Before\n\n![Shot](/img/a.png)\n\nAfter [guide](docs/g)"), base);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].kind, ArticleBodyPart::Kind::text);
    EXPECT_TRUE(parts[0].html.contains(QStringLiteral("Before")));
    EXPECT_EQ(parts[1].kind, ArticleBodyPart::Kind::image);
    EXPECT_EQ(parts[1].imageUri.toString(), QStringLiteral("https://panel.example/img/a.png"));
    EXPECT_EQ(parts[1].altText, QStringLiteral("Shot"));
    // The link target stays as the article wrote it, so whoever opens it must resolve it against
    // the base first.
    EXPECT_TRUE(parts[2].html.contains(QStringLiteral("href=\"docs/g\"")));
    for (const auto& p : parts) EXPECT_FALSE(p.html.contains(QStringLiteral("<img"), Qt::CaseInsensitive));
  }
  {
    // A "file:" picture and a host-less one are left out; raw HTML is shown as text and styles nothing.
    const auto parts = articleBodyParts(
        QStringLiteral("![x](file:///etc/passwd) <font color=\"red\">red</font>\n\n![y](/a.png)"),
        QStringLiteral("file:///srv/"));
    // Neither picture resolves, so neither cuts the text, and what is left stays one run.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].kind, ArticleBodyPart::Kind::text);
    EXPECT_FALSE(parts[0].html.contains(QStringLiteral("<img"), Qt::CaseInsensitive));
    EXPECT_FALSE(parts[0].html.contains(QStringLiteral("passwd")));
    // The tag is escaped and shown as typed. If it had been applied as markup, the colour would
    // turn up in the HTML as #ff0000.
    EXPECT_TRUE(parts[0].html.contains(QStringLiteral("&lt;font")));
    EXPECT_FALSE(parts[0].html.contains(QStringLiteral("#ff0000"), Qt::CaseInsensitive));
  }
  {
    // Single breaks stay breaks; the flattened HTML's lines too.
    const auto lines = [](const QString& html) {
      QTextDocument d;
      d.setHtml(html);
      return d.toPlainText().replace(QChar::LineSeparator, QLatin1Char('\n'));
    };
    const auto md = articleBodyParts(QStringLiteral("one\ntwo\nthree\n\nnext paragraph"), base);
    ASSERT_EQ(md.size(), 1u);
    // The blank line between the Markdown paragraphs is a paragraph border, so it yields one
    // newline here, not two.
    EXPECT_EQ(lines(md[0].html), QStringLiteral("one\ntwo\nthree\nnext paragraph"));
    const auto html = articleBodyParts(QStringLiteral("<p>one</p><p>two</p>"), base);
    ASSERT_EQ(html.size(), 1u);
    EXPECT_EQ(lines(html[0].html), QStringLiteral("one\ntwo"));
  }
  EXPECT_TRUE(articleBodyParts(QStringLiteral("   "), base).empty());
  // Code blocks keep their lines as they are.
  EXPECT_EQ(keepSingleBreaks(QStringLiteral("```\na\nb\n```\nc\nd")), QStringLiteral("```\na\nb\n```\nc  \nd"));
}

// The steps change one config in turn to show which base wins: the invite link if set, then the
// web address, then the API address. With none of them the link is empty.
TEST_F(HelpTextTest, TheRegisterLinkEncodesTheCode) {
  ServiceConfig config;
  config.webBaseUrl = "https://web.example";
  config.apiBaseUrl = "https://api.example";
  // The code is encoded as a form value, so a blank becomes "+" and not "%20".
  EXPECT_EQ(buildRegisterLink(config, QStringLiteral("AB C")), QStringLiteral("https://web.example/#/register?code=AB+C"));
  // Characters with a meaning in a query are escaped, and é becomes its two UTF-8 bytes, C3 A9.
  // The marks ~ . _ - pass unchanged.
  EXPECT_EQ(buildRegisterLink(config, QStringLiteral("a/b&c=é~._-")),
            QStringLiteral("https://web.example/#/register?code=a%2Fb%26c%3D%C3%A9~._-"));
  config.webBaseUrl.clear();
  EXPECT_EQ(buildRegisterLink(config, QStringLiteral("X")), QStringLiteral("https://api.example/#/register?code=X"));
  config.inviteLink = "https://invite.example/r?c=";
  // The invite link is a complete prefix: the encoded code goes straight after it, with no
  // "#/register" part added.
  EXPECT_EQ(buildRegisterLink(config, QStringLiteral("AB C")), QStringLiteral("https://invite.example/r?c=AB+C"));
  EXPECT_EQ(buildRegisterLink(ServiceConfig{}, QStringLiteral("X")), QString());
}

// Some answers carry a total of 0 although there are records, so the pager then has to go by how
// full the current page is.
TEST_F(HelpTextTest, TheCommissionPagerFollowsTotalOrAFullPage) {
  struct Case {
    std::int64_t total;
    int current, items;
    int pageCount;
    bool next, previous, shown;
  };
  // With a total, pages are rounded up: 25 records at 10 a page make 3. Without one, 10 items on
  // page 1 suggest a second page, while 4 items mean the end. On the empty page 2 the count stays
  // at 2, so the way back remains.
  const Case cases[] = {
      {25, 1, 10, 3, true, false, true},
      {25, 3, 5, 3, false, true, true},
      {0, 1, 10, 2, true, false, true},   // no total, a full page: one more
      {0, 2, 0, 2, false, true, true},    // the empty next page
      {0, 1, 4, 1, false, false, false},  // no pager at all
      {10, 1, 10, 1, false, false, false},
  };
  for (const auto& k : cases) {
    const CommissionPager p = commissionPager(k.total, k.current, 10, k.items);
    EXPECT_EQ(p.pageCount, k.pageCount) << k.total << "/" << k.current;
    EXPECT_EQ(p.hasNext, k.next) << k.total << "/" << k.current;
    EXPECT_EQ(p.hasPrevious, k.previous) << k.total << "/" << k.current;
    EXPECT_EQ(p.shown, k.shown) << k.total << "/" << k.current;
  }
  // The last two arguments are the minimum and the balance in cents. Reaching the minimum exactly
  // is enough, 19999 against 20000 is not, and a balance of 0 cannot be withdrawn even when the
  // minimum is 0.
  EXPECT_TRUE(canWithdraw(true, true, 20000, 20000));
  EXPECT_FALSE(canWithdraw(true, true, 20000, 19999));
  EXPECT_FALSE(canWithdraw(false, true, 0, 500));
  EXPECT_FALSE(canWithdraw(true, true, 0, 0));
}

// The result is in cents, and nullopt stands for input to be ignored.
TEST_F(HelpTextTest, TransferAmountsParseAsDecimalsAndIgnoreTheRest) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> cents;
  };
  // Fractions of a cent are rounded, so "0.005" gives 1 and "0.004" gives 0. "0" itself is
  // refused, so the test for a positive amount looks at what was typed, not at the rounded cents.
  // "1e2" is 100 and gives 10000. "92233720368547758.07" would be 9223372036854775807 cents, the
  // very top of the 64-bit range, and is refused too.
  const Case cases[] = {
      {"12.5", 1250}, {" 3 ", 300}, {"0.004", 0}, {"0.005", 1}, {"+2", 200}, {".5", 50}, {"5.", 500},
      {"1e2", 10000}, {"92233720368547758.07", std::nullopt},
      {"-3", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
      {"1,5", std::nullopt}, {"1e309", std::nullopt}, {"1e300", std::nullopt}, {"inf", std::nullopt},
      {"nan", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt}, {"0x10", std::nullopt},
      {"1e-400", std::nullopt}, {"--1", std::nullopt}, {"1 000", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(parseTransferAmount(QString::fromUtf8(k.text)), k.cents) << k.text;
  // The largest amount whose cents still fit.
  EXPECT_EQ(parseTransferAmount(QStringLiteral("90000000000000000")), std::int64_t{9000000000000000000});
}

TEST_F(HelpTextTest, AvifPicturesDecodeWithinQtsAllocationLimit) {
  const QByteArray file = ::tarvolen::testing::avifFile(QSize(64, 48), QColor(200, 30, 30));
  ASSERT_FALSE(file.isEmpty());
  const auto image = ::platform::avif::decodeAvif(file);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(64, 48));
  // The colour passes through YUV and lossy compression, so it is compared with a tolerance of 12
  // instead of exactly.
  const QColor centre = image->pixelColor(32, 24);
  EXPECT_NEAR(centre.red(), 200, 12);
  EXPECT_NEAR(centre.green(), 30, 12);
  // The article view's decoders: AVIF for ".avif" in any case, Qt's otherwise.
  EXPECT_TRUE(usesAvifDecoder(QUrl(QStringLiteral("https://h/a/b.AVIF"))));
  EXPECT_FALSE(usesAvifDecoder(QUrl(QStringLiteral("https://h/avif"))));
  EXPECT_FALSE(usesAvifDecoder(QUrl(QStringLiteral("https://h/b.avif.png"))));
  EXPECT_TRUE(decodeArticleImage(file, true));
  EXPECT_FALSE(decodeArticleImage(file, false));  // bookworm's Qt reads no AVIF itself
  // A file cut in half gives no picture at all, not a partly filled one.
  EXPECT_FALSE(::platform::avif::decodeAvif(file.left(file.size() / 2)));
  EXPECT_FALSE(::platform::avif::decodeAvif(QByteArray("not an avif at all")));
  // A picture over the limit is refused before its pixels are made.
  const QByteArray big = ::tarvolen::testing::avifFile(QSize(1200, 1000), Qt::blue);
  // The limit belongs to the whole process, so it is kept here and restored below before later
  // decodes.
  const int before = QImageReader::allocationLimit();
  // The picture needs 4,800,000 bytes, and 4 MiB is 4,194,304.
  QImageReader::setAllocationLimit(4);  // MiB: 1200 × 1000 × 4 bytes is more
  EXPECT_FALSE(::platform::avif::decodeAvif(big));
  QImageReader::setAllocationLimit(before);
  // The same bytes decode under the former limit, which shows that the refusal came from the size
  // and not from a bad file.
  EXPECT_TRUE(::platform::avif::decodeAvif(big));
  // The handler speaks for itself when asked.
  QBuffer buffer;
  buffer.setData(file);
  buffer.open(QIODevice::ReadOnly);
  // The handler reads from this same buffer next, without a rewind in between, so asking canRead
  // must leave the picture readable.
  EXPECT_TRUE(::platform::avif::AvifImageHandler::canRead(&buffer));
  ::platform::avif::AvifImageHandler handler;
  handler.setDevice(&buffer);
  QImage read;
  EXPECT_TRUE(handler.read(&read));
  EXPECT_EQ(read.size(), QSize(64, 48));
}

// The code is drawn, saved as a PNG and read back from the file, because the decoder takes a path.
// This checks the drawn picture and not just the module grid.
TEST_F(HelpTextTest, TheInviteQrCodeReadsBackAsTheLink) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString link = QStringLiteral("https://web.example/#/register?code=AB+C");
  const QImage qr = ::tarvolen::platform::qrCodeImage(link.toUtf8(), 232, 10);
  EXPECT_EQ(qr.size(), QSize(232, 232));
  const QString path = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(qr.save(path));
  const auto read = ::tarvolen::platform::decodeQrCodeFile(path);
  ASSERT_TRUE(read.has_value());
  // The result has two layers, and both must hold a value before the double dereference below.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, link.toStdString());
  // Level L, version by length: 39 bytes fit version 3 (29 modules).
  const auto modules = ::tarvolen::platform::qrCodeModules(link.toUtf8());
  ASSERT_TRUE(modules);
  // A code of version v is 17 + 4v modules wide, so version 3 gives 17 + 12 = 29. At level L,
  // version 2 holds 32 bytes and version 3 holds 53, so this link needs version 3.
  EXPECT_EQ(modules->width(), 29);
  // Nothing to encode: a white square.
  const QImage blank = ::tarvolen::platform::qrCodeImage(QByteArray(), 232, 10);
  // The pixel is the middle of the 232-pixel square, where a drawn code would have modules.
  EXPECT_EQ(blank.pixelColor(116, 116), QColor(Qt::white));
}

}  // namespace
}  // namespace tarvolen::account
