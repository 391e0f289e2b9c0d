// The sign-in page's state against a stand-in panel through the real session and gate: the e-mail domain list,
// the field checks (nothing is sent while one fails), the mode switches, the reset, the service-center address,
// and that no log line carries what the user typed.
#include <boost/json.hpp>

#include "app/account/shell/auth_gate.h"
#include "app/account/shell/sign_in_page_state.h"
#include "app/account/views/section_status_state.h"
#include "app/state/providers/app_state.h"
#include "tests/app/account/session/session_test_support.h"
#include "tests/support/quick_app.h"

namespace tarvolen::account::testing {
namespace {

// The GUI application exists before the session fixture would make a core one.
struct GuiFirst {
  GuiFirst() { ::tarvolen::testing::quickApp("app_account_shell_test"); }
};

constexpr const char* kPassword = "Secr3t-pass word";
constexpr const char* kCode = "918273";

class SignInTest : private GuiFirst, public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    panel_.route("GET", "/api/v1/guest/comm/config", ok(R"({"email_whitelist_suffix":"Example.com; @test.org"})"));
    const std::string auth = std::string(R"({"auth_data":")") + kToken + "\"}";
    panel_.route("POST", "/api/v1/passport/auth/register", ok(auth));
    panel_.route("POST", "/api/v1/passport/auth/forget", ok("true"));
    panel_.route("POST", "/api/v1/passport/comm/sendEmailVerify", ok("true"));
  }
  void TearDown() override {
    page.reset();
    gate.reset();
    c.reset();
    SessionTest::TearDown();
  }
  // A signed-out session with the panel's guest configuration on the page.
  void open(PanelSignInPageState::Hooks hooks = {}) {
    hooks.notice = [this](QString text) { notices.push_back(text.toStdString()); };
    c = container(std::make_shared<secret::FakeSecureStore>());
    gate = std::make_unique<AuthGateState>(*c);
    page = std::make_unique<PanelSignInPageState>(*c, std::move(hooks));
    page->setGate(gate.get());
    ASSERT_TRUE(tarvolen::testing::waitFor([&] {
      return gate->view() == "signIn" && !page->isUnavailable() && !page->emailDomains().isEmpty();
    })) << gate->view().toStdString();
  }
  void fill(const QString& email, const QString& password) {
    page->setEmail(email);
    page->setPassword(password);
    page->setConfirmation(password);
  }
  // Submits and waits for the page to settle.
  void submit() {
    auto run = start(page->submitNow());
    ASSERT_TRUE(finish(run));
  }
  std::size_t posts(const std::string& path) const { return panel_.count("POST", path); }
  std::string lastBodyField(const std::string& path, const std::string& field) const {
    for (auto& r : [&] { auto l = panel_.log(); std::reverse(l.begin(), l.end()); return l; }())
      if (r.path == path) {
        const auto v = boost::json::parse(r.body);
        const auto* f = v.as_object().if_contains(field);
        return f && f->is_string() ? std::string(f->get_string()) : "<absent>";
      }
    return "<no request>";
  }

  std::unique_ptr<state::ProviderContainer> c;
  std::unique_ptr<AuthGateState> gate;
  std::unique_ptr<PanelSignInPageState> page;
  std::vector<std::string> notices;
};

TEST_F(SignInTest, TheDomainListPreselectsItsFirstDomainSplitsAndJoinsTheAddress) {
  open();
  EXPECT_EQ(page->emailDomains(), QStringList({"example.com", "test.org"}));
  EXPECT_EQ(page->selectedEmailDomain(), "example.com");
  EXPECT_FALSE(page->usesEmailDomainList()) << "only registration uses the list";

  // A listed domain (compared in lower case) splits; back in login the address is joined again.
  page->setEmail(QStringLiteral("bob@Test.ORG"));
  page->switchMode(AuthMode::registration);
  EXPECT_TRUE(page->usesEmailDomainList());
  EXPECT_EQ(page->email(), "bob");
  EXPECT_EQ(page->selectedEmailDomain(), "test.org");
  page->setSelectedEmailDomain(QStringLiteral("example.com"));
  page->switchMode(AuthMode::login);
  EXPECT_EQ(page->email(), "bob@example.com");

  // An unlisted domain empties the field; a name without "@" stays.
  page->setEmail(QStringLiteral("carol@elsewhere.net"));
  page->switchMode(AuthMode::registration);
  EXPECT_EQ(page->email(), "");
  page->switchMode(AuthMode::login);
  page->setEmail(QStringLiteral("dave"));
  page->switchMode(AuthMode::registration);
  EXPECT_EQ(page->email(), "dave");

  // "bob" goes as "bob@example.com"; a local part holding "@" makes the address invalid.
  fill(QStringLiteral("bob@x"), QString::fromLatin1(kPassword));
  EXPECT_FALSE(page->validate());
  EXPECT_EQ(page->emailError(), "Enter a valid email address");
  fill(QStringLiteral("bob"), QString::fromLatin1(kPassword));
  submit();
  EXPECT_EQ(lastBodyField("/api/v1/passport/auth/register", "email"), "bob@example.com");
  EXPECT_EQ(lastBodyField("/api/v1/passport/auth/register", "password"), kPassword) << "sent as typed";
  EXPECT_EQ(lastBodyField("/api/v1/passport/auth/register", "invite_code"), "<absent>");
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.authenticated; }));
  EXPECT_EQ(c->read(state::currentPageLabelProvider), models::PageLabel::dashboard);
  EXPECT_TRUE(notices.empty()) << notices.front();
}

TEST_F(SignInTest, AFieldThatFailsItsCheckSendsNothing) {
  open();
  struct Case {
    AuthMode mode;
    const char* email;
    const char* password;
    bool passes;
  };
  const Case cases[] = {
      {AuthMode::login, "a@b@c.d", "12345678", false}, {AuthMode::login, "a@bc", "12345678", false},
      {AuthMode::login, "a@b.co", "1234567", false},   {AuthMode::registration, "a@b.co", "1234567", false},
      {AuthMode::reset, "a@b.co", "1234567", false},   {AuthMode::reset, "a@b.co", "12345678", true},
  };
  for (const auto& k : cases) {
    page->switchMode(k.mode == AuthMode::login ? AuthMode::reset : AuthMode::login);
    page->switchMode(k.mode);
    fill(QString::fromLatin1(k.email), QString::fromLatin1(k.password));
    page->setEmailCode(QString::fromLatin1(kCode));
    EXPECT_EQ(page->validate(), k.passes) << k.email << " " << k.password;
  }
  // The failing ones, submitted: not one request.
  for (const auto& k : cases) {
    if (k.passes) continue;
    page->switchMode(k.mode == AuthMode::login ? AuthMode::reset : AuthMode::login);
    page->switchMode(k.mode);
    fill(QString::fromLatin1(k.email), QString::fromLatin1(k.password));
    page->setEmailCode(QString::fromLatin1(kCode));
    submit();
  }
  EXPECT_EQ(posts("/api/v1/passport/auth/login") + posts("/api/v1/passport/auth/register") +
                posts("/api/v1/passport/auth/forget"),
            0u);
  EXPECT_EQ(page->passwordError(), "Password must contain at least 8 characters");

  // Blanks around the address pass and are not sent; eight characters pass.
  page->switchMode(AuthMode::login);
  fill(QStringLiteral(" a@b.co "), QStringLiteral("12345678"));
  submit();
  EXPECT_EQ(lastBodyField("/api/v1/passport/auth/login", "email"), "a@b.co");
  EXPECT_EQ(lastBodyField("/api/v1/passport/auth/login", "password"), "12345678");
}

TEST_F(SignInTest, ASwitchClearsTheSecretsAndAResetReturnsToLoginWithTheAddress) {
  open();
  page->switchMode(AuthMode::registration);
  page->setEmail(QStringLiteral("erin"));
  fill(QStringLiteral("erin"), QString::fromLatin1(kPassword));
  page->setEmailCode(QString::fromLatin1(kCode));
  page->setInviteCode(QStringLiteral("INV"));
  page->togglePasswordObscured();
  page->toggleConfirmObscured();
  page->switchMode(AuthMode::reset);
  EXPECT_EQ(page->email(), "erin@example.com");
  EXPECT_EQ(page->password(), "");
  EXPECT_EQ(page->confirmation(), "");
  EXPECT_EQ(page->emailCode(), "");
  EXPECT_EQ(page->inviteCode(), "");
  EXPECT_TRUE(page->passwordObscured());
  EXPECT_TRUE(page->confirmObscured());

  // The reset: the code is required, then sent trimmed; the notice, login, the address kept.
  page->setPassword(QString::fromLatin1(kPassword));
  EXPECT_FALSE(page->validate());
  EXPECT_EQ(page->emailCodeError(), "This field is required");
  page->setEmailCode(QStringLiteral("  ") + kCode + QStringLiteral(" "));
  auto code = start(page->sendCodeNow());
  ASSERT_TRUE(finish(code));
  EXPECT_EQ(lastBodyField("/api/v1/passport/comm/sendEmailVerify", "email"), "erin@example.com");
  submit();
  EXPECT_EQ(lastBodyField("/api/v1/passport/auth/forget", "email_code"), kCode);
  EXPECT_EQ(lastBodyField("/api/v1/passport/auth/forget", "password"), kPassword);
  EXPECT_EQ(notices, (std::vector<std::string>{"Verification code sent", "Password reset successfully"}));
  EXPECT_EQ(page->modeName(), "login");
  EXPECT_EQ(page->email(), "erin@example.com");
  EXPECT_EQ(page->password(), "");
  EXPECT_EQ(page->emailCode(), "");
  EXPECT_FALSE(page->submitting());
  EXPECT_FALSE(session(*c).valueOrNull()->authenticated) << "a reset signs nobody in";

  // A refused sign-in: the panel's text with its code as a notice, the fields kept.
  panel_.route("POST", "/api/v1/passport/auth/login", answerWith(400, R"({"message":"Incorrect email or password"})"));
  fill(QStringLiteral("erin@example.com"), QString::fromLatin1(kPassword));
  submit();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_NE(notices.back().find("Error code: "), std::string::npos) << notices.back();
  EXPECT_EQ(page->password(), kPassword);

  for (const auto& l : lines_) {
    EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    EXPECT_EQ(l.find(kCode), std::string::npos) << l;
  }
}

TEST_F(SignInTest, TheServiceCenterOpensThePanelsPageOfTheModeAndTheSessionIsBuiltAgain) {
  QString opened, base;
  PanelSignInPageState::Hooks hooks;
  hooks.openServiceCenter = [&](QString url, QString b) -> QCoro::Task<void> {
    opened = url;
    base = b;
    co_return;
  };
  ServiceConfig config = config_;
  config.webBaseUrl = panel_.base() + "/panel//";
  publishServiceConfig(config);
  open(hooks);
  GuestConfig guest;
  guest.captcha = true;
  guest.resetCaptcha = true;
  page->setInputs({guest, false, false, {}, false});
  EXPECT_FALSE(page->needsWebFlow()) << "never in login";
  page->switchMode(AuthMode::registration);
  EXPECT_TRUE(page->needsWebFlow());
  auto run = start(page->continueNow());
  ASSERT_TRUE(finish(run));
  EXPECT_EQ(opened.toStdString(), panel_.base() + "/panel/#/register");
  EXPECT_EQ(base.toStdString(), panel_.base() + "/panel//");
  EXPECT_TRUE(session(*c).isLoading()) << "invalidated after the page closed";

  guest.appUrl = "https://app.example.test/";
  page->setInputs({guest, false, false, {}, false});
  page->switchMode(AuthMode::reset);
  EXPECT_EQ(page->serviceCenterUrl(), "https://app.example.test/#/forget");
  // Unavailable: nothing opens.
  opened.clear();
  page->setInputs({guest, true, false, {}, true});
  auto none = start(page->continueNow());
  ASSERT_TRUE(finish(none));
  EXPECT_TRUE(opened.isEmpty());
}

// A sign-in that ends after the page has gone: its failure still shows as a notice.
TEST_F(SignInTest, ASignInThatOutlivesThePageStillShowsItsFailure) {
  open();
  PanelRoute refused = answerWith(400, R"({"message":"Incorrect email or password"})");
  refused.delay = std::chrono::milliseconds(300);
  panel_.route("POST", "/api/v1/passport/auth/login", refused);
  fill(QStringLiteral("a@b.test"), QString::fromLatin1(kPassword));
  page->submit();
  EXPECT_TRUE(page->submitting());
  page.reset();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !notices.empty(); }));
  EXPECT_NE(notices.front().find("Error code: "), std::string::npos) << notices.front();

}

// The section row over the real session: a failed subscription load, then Retry shows the loading line until the
// panel answers.
TEST_F(SignInTest, TheSectionRowRetriesAFailedSubscriptionLoad) {
  panel_.route("GET", "/api/v1/user/getSubscribe", answerWith(500, "{}"));
  open();
  PanelSectionStatusState row(*c);
  fill(QStringLiteral("a@b.test"), QString::fromLatin1(kPassword));
  submit();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return row.shown() && !row.loading(); }));
  EXPECT_EQ(row.message(), "Could not load Subscription. Please retry.");
  PanelRoute slow = ok(subscriptionJson(5));
  slow.delay = std::chrono::milliseconds(600);
  panel_.route("GET", "/api/v1/user/getSubscribe", slow);
  row.retry();
  EXPECT_TRUE(row.loading());
  EXPECT_EQ(row.message(), "Loading Subscription…");
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !row.shown(); }));
}

}  // namespace
}  // namespace tarvolen::account::testing
