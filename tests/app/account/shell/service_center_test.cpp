// The service center's link policy as a table, and the page's decisions with recording hooks: what loads, what
// goes to the system, the deep link that imports only from the panel's page after the question, downloads and
// first addresses that are not web addresses.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/account/shell/panel_link_policy.h"
#include "app/account/shell/service_center_state.h"
#include "tests/support/quick_app.h"

namespace tarvolen::account {
namespace {

using D = XboardPortalDisposition;

const char* name(D d) {
  switch (d) {
    case D::allowInWebView: return "allow";
    case D::openExternally: return "outside";
    case D::importSubscription: return "import";
    case D::block: return "block";
  }
  return "?";
}

TEST(PanelLinkPolicyTest, OriginsFillTheDefaultPortAndExistOnlyForWebAddressesWithAHost) {
  struct Case {
    const char* address;
    std::optional<QString> origin;
  } cases[] = {
      {"https://Panel.Example.test/#/login", "https://panel.example.test:443"},
      {"https://panel.example.test:443/x", "https://panel.example.test:443"},
      {"HTTP://panel.example.test/", "http://panel.example.test:80"},
      {"https://panel.example.test:8443/", "https://panel.example.test:8443"},
      {"https://panel@evil.test/", "https://evil.test:443"},
      {"https://[::1]:9/", "https://[::1]:9"},
      {"ftp://panel.example.test/", std::nullopt},
      {"https:///path", std::nullopt},
      {"panel.example.test/x", std::nullopt},
      {"data:text/plain,x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(uriOrigin(QString::fromLatin1(c.address)), c.origin) << c.address;

  EXPECT_EQ(initAllowedOrigins("https://panel.example.test", "https://panel.example.test:443/#/login").size(), 1u);
  EXPECT_EQ(initAllowedOrigins("https://panel.example.test", "https://pay.example.test/p").size(), 2u);
  EXPECT_TRUE(initAllowedOrigins("", "not an address").empty());
}

TEST(PanelLinkPolicyTest, EachKindOfLinkGetsItsDecision) {
  const PanelLinkPolicy policy{initAllowedOrigins("https://panel.example.test", "https://panel.example.test/#/login")};
  struct Case {
    const char* link;
    D action;
    const char* uri = nullptr;  // the decision's address when it is not the link itself
  } cases[] = {
      {"https://panel.example.test/#/plan", D::allowInWebView},
      {"https://panel.example.test:443/user", D::allowInWebView},
      {"https://PANEL.example.test/", D::allowInWebView},
      {"https://panel.example.test:8443/", D::openExternally},
      {"http://panel.example.test/", D::openExternally},
      {"https://panel@evil.test/", D::openExternally},
      {"https://other.example.test/", D::openExternally},
      {"about:blank", D::allowInWebView},
      {"data:text/html,<p>x</p>", D::allowInWebView},
      {"blob:https://panel.example.test/1", D::allowInWebView},
      {"tel:+123", D::openExternally},
      {"mailto:a@b.test", D::openExternally},
      {"ALIPAYS://platformapi/startapp", D::openExternally},
      {"weixin://wxpay/bizpayurl?pr=x", D::openExternally},
      {"file:///etc/passwd", D::block},
      {"ftp://panel.example.test/", D::block},
      {"javascript:alert(1)", D::block},
      {"/relative/path", D::block},
      {"user/plan", D::block},
      {"", D::block},
      {"https:///nohost", D::block},
      {"VEXLO://INSTALL-CONFIG?url=https%3A%2F%2Fsub.example.test%2Fs%3Ftoken%3Dx", D::importSubscription,
       "https://sub.example.test/s?token=x"},
      {"kestvane://install-config?url=http%3A%2F%2Fsub.example.test%2Fs", D::importSubscription,
       "http://sub.example.test/s"},
      {"vexlo://install-config?url=ftp%3A%2F%2Fsub.example.test%2Fs", D::block},
      {"vexlo://install-config?url=https%3A%2F%2F%2Fs", D::block},
      {"vexlo://install-config?url=sub.example.test", D::block},
      {"vexlo://install-config", D::block},
      {"vexlokalvo://other-host?url=https%3A%2F%2Fsub.example.test%2Fs", D::block},
  };
  for (const auto& c : cases) {
    const PanelLinkDecision d = classifyPanelLink(policy, QString::fromUtf8(c.link));
    EXPECT_STREQ(name(d.action), name(c.action)) << c.link;
    if (d.action == D::block) {
      EXPECT_FALSE(d.uri) << c.link;
    } else if (d.action == c.action) {
      ASSERT_TRUE(d.uri) << c.link;
      if (c.uri) {
        EXPECT_EQ(d.uri->toString(QUrl::FullyEncoded), QString::fromLatin1(c.uri)) << c.link;
      }
    }
  }
  EXPECT_TRUE(isSubFrameWebScheme("HTTPS"));
  EXPECT_FALSE(isSubFrameWebScheme("file"));
}

class ServiceCenterStateTest : public ::testing::Test {
 protected:
  ServiceCenterStateTest() { ::tarvolen::testing::quickApp("app_account_shell_test"); }
  void make(const QString& url, const QString& base, bool confirm = true, std::function<void()> importFails = {}) {
    ServiceCenterState::Hooks hooks;
    hooks.notice = [this](QString t) { notices.push_back(t.toStdString()); };
    hooks.openExternally = [this](QUrl u) { launched.push_back(u.toString().toStdString()); };
    hooks.confirmImport = [this, confirm](QUrl u) -> QCoro::Task<bool> {
      asked.push_back(u.toString().toStdString());
      co_return confirm;
    };
    hooks.importSubscription = [this, importFails](QUrl u) -> QCoro::Task<void> {
      if (importFails) importFails();
      imported.push_back(u.toString().toStdString());
      co_return;
    };
    page = std::make_unique<ServiceCenterState>(std::move(hooks));
    page->setBaseUrl(base);
    page->setUrl(url);
    closed = 0;
    QObject::connect(page.get(), &ServiceCenterState::closeRequested, [this] { ++closed; });
  }
  void settle() {
    for (int i = 0; i < 50 && *page->pendingImport(); ++i) QCoreApplication::processEvents();
  }
  std::unique_ptr<ServiceCenterState> page;
  std::vector<std::string> notices, launched, asked, imported;
  int closed = 0;
};

constexpr const char* kPanel = "https://panel.example.test";
constexpr const char* kDeepLink = "vexlo://install-config?url=https%3A%2F%2Fsub.example.test%2Fs";

TEST_F(ServiceCenterStateTest, PanelPagesLoadOthersGoOutsideAndSubFramesLoadFreely) {
  make("https://pay.example.test/checkout?id=1", kPanel);
  EXPECT_EQ(page->firstUrl(), "https://pay.example.test/checkout?id=1");
  EXPECT_TRUE(page->acceptNavigation("https://pay.example.test/step2", true));
  EXPECT_TRUE(page->acceptNavigation("https://panel.example.test/#/order", true));
  EXPECT_FALSE(page->acceptNavigation("https://third.example.test/redirected", true));
  EXPECT_TRUE(page->acceptNavigation("https://third.example.test/frame", false));
  EXPECT_FALSE(page->acceptNavigation("file:///etc/passwd", false));
  EXPECT_FALSE(page->acceptNavigation("", true));
  EXPECT_TRUE(page->acceptNewWindow("https://panel.example.test/#/blank"));
  EXPECT_FALSE(page->acceptNewWindow("https://elsewhere.example.test/"));
  EXPECT_FALSE(page->acceptNavigation("tel:+123", true));
  EXPECT_EQ(launched, (std::vector<std::string>{"https://third.example.test/redirected", "https://elsewhere.example.test/",
                                                "tel:+123"}));
  EXPECT_EQ(notices, std::vector<std::string>{"This link is not supported in the app"});
}

TEST_F(ServiceCenterStateTest, ADeepLinkImportsOnlyFromThePanelsPageAndOnlyOnceAgreed) {
  make("https://panel.example.test/#/login", kPanel);
  EXPECT_FALSE(page->acceptNavigation(kDeepLink, true));
  settle();
  EXPECT_EQ(asked, std::vector<std::string>{"https://sub.example.test/s"});
  EXPECT_EQ(imported, std::vector<std::string>{"https://sub.example.test/s"});
  EXPECT_EQ(closed, 1);

  // The payment provider's page: refused without a question.
  make("https://pay.example.test/p", kPanel);
  EXPECT_FALSE(page->acceptNavigation(kDeepLink, true));
  page->setCurrentUrl("https://panel.example.test/#/order");
  page->setCurrentUrl("https://pay.example.test/p2");
  EXPECT_FALSE(page->acceptNavigation(kDeepLink, true));
  settle();
  EXPECT_TRUE(asked.size() == 1 && imported.size() == 1);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(notices, (std::vector<std::string>{"This link is not supported in the app",
                                               "This link is not supported in the app"}));

  // Declined: nothing imported, the page stays.
  make("https://panel.example.test/", kPanel, false);
  EXPECT_FALSE(page->acceptNavigation(kDeepLink, true));
  settle();
  EXPECT_EQ(imported.size(), 1u);
  EXPECT_EQ(closed, 0);
}

TEST_F(ServiceCenterStateTest, AFailedImportShowsItsTextAndKeepsThePage) {
  make("https://panel.example.test/", kPanel, true, [] { throw std::runtime_error("Subscription download failed"); });
  notices.clear();
  EXPECT_FALSE(page->acceptNavigation(kDeepLink, true));
  settle();
  EXPECT_EQ(notices, std::vector<std::string>{"Subscription download failed"});
  EXPECT_EQ(closed, 0);
}

TEST_F(ServiceCenterStateTest, DownloadsAndFirstAddressesOpenOnlyWhatIsSafe) {
  make("https://panel.example.test/", kPanel);
  page->handleDownload("https://panel.example.test/file.zip");
  page->handleDownload("blob:https://panel.example.test/1");
  page->handleDownload("data:application/octet-stream,xx");
  EXPECT_EQ(launched, std::vector<std::string>{"https://panel.example.test/file.zip"});
  EXPECT_EQ(notices.size(), 2u);

  struct Case {
    const char* first;
    bool launches;
  } cases[] = {{"alipays://platformapi/startapp?x=1", true}, {"javascript:alert(1)", false},
               {"file:///etc/passwd", false}, {"data:text/html,x", false}};
  for (const auto& c : cases) {
    make(c.first, kPanel);
    EXPECT_EQ(page->firstUrl(), "") << c.first;
    page->start();
    EXPECT_EQ(launched.size(), c.launches ? 2u : 1u) << c.first;
    EXPECT_EQ(notices.size(), c.launches ? 2u : 3u) << c.first;
    launched.resize(1);
    notices.resize(2);
  }
}

}  // namespace
}  // namespace tarvolen::account
