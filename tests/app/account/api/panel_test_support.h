// What the panel client tests share: an application, the virtual clock, a captured log, stand-in panels and a way
// to run a client task while the event loop turns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include "app/account/api/panel_api_client.h"
#include "app/account/api/panel_error.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_panel.h"
#include "tests/support/test_certs.h"

namespace tarvolen::account::testing {

using tarvolen::testing::FakePanel;
using tarvolen::testing::PanelRoute;
using tarvolen::testing::answerWith;
using tarvolen::testing::closing;

inline void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "app_account_api_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// One test CA for the process, trusted in Qt's TLS defaults; every TLS stand-in's leaf is signed by it.
struct TestCa {
  ::testsupport::TestCert root = ::testsupport::MakeCert("tarvolen test root", nullptr, true, -1, 30);
  ::testsupport::TestCert leaf =
      ::testsupport::MakeCert("127.0.0.1", &root, false, -1, 30, "DNS:localhost,IP:127.0.0.1");
  static TestCa& instance() {
    static TestCa ca = [] {
      TestCa c;
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      conf.addCaCertificate(QSslCertificate(QByteArray::fromStdString(c.root.CertPEM())));
      QSslConfiguration::setDefaultConfiguration(conf);
      return c;
    }();
    return ca;
  }
};

template <class T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  // The PanelApiError it failed with; fails the test otherwise.
  PanelApiError panelError() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const PanelApiError& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a panel error: " << e.what();
    }
    ADD_FAILURE() << "no error";
    return PanelApiError("none");
  }
};
struct Done {};

template <class T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o) -> QCoro::Task<void> {
    try {
      o->value = co_await std::move(t);
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(task), out);
  return out;
}
inline std::shared_ptr<Outcome<Done>> start(QCoro::Task<void> task) {
  auto out = std::make_shared<Outcome<Done>>();
  [](QCoro::Task<void> t, std::shared_ptr<Outcome<Done>> o) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
      o->value = Done{};
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(task), out);
  return out;
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.setConsole([this](const QString& line) { lines_.push_back(line.toStdString()); });
  }

  std::shared_ptr<PanelApiClient> client(const std::vector<std::string>& hosts) {
    ServiceConfig c;
    if (!hosts.empty()) c.apiBaseUrl = hosts.front();
    c.apiHosts = hosts;
    return std::make_shared<PanelApiClient>(c, http_, clock_, logger_);
  }
  template <class T>
  bool finish(const std::shared_ptr<Outcome<T>>& o, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return tarvolen::testing::waitFor([&] { return o->done; }, limit);
  }
  // Lets the client see what the panel has done (the stand-in runs on its own thread).
  void settle() { tarvolen::testing::pump(std::chrono::milliseconds(50)); }
  // Turns the loop until the stand-in has `n` requests to the path.
  bool arrived(const FakePanel& panel, const std::string& path, std::size_t n = 1) {
    const bool ok = tarvolen::testing::waitFor([&] { return panel.count("GET", path) + panel.count("POST", path) >= n; });
    settle();
    return ok;
  }
  std::vector<std::string> failureLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find("Panel API request failed") != std::string::npos) out.push_back(l.substr(l.find("Panel API")));
    return out;
  }

  // The application exists before the logger, which lives on its thread.
  struct App {
    App() { ensureApp(); }
  } app_;
  state::VirtualClock clock_;
  state::AppLogger logger_{&clock_};
  std::vector<std::string> lines_;
  QNetworkAccessManager http_;
};

inline PanelRoute ok(const std::string& data = "{}") { return answerWith(200, FakePanel::success(data)); }
inline PanelRoute stalled() {
  PanelRoute r;
  r.stall = true;
  return r;
}

}  // namespace tarvolen::account::testing
