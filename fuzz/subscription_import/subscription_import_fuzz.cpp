// Byte 0: bit 0 has the stand-in core refuse the content, bit 1 gives the profile a label of its own. The rest is
// the core's reply to the subscription fetch (any JSON; other text stands as a JSON string). The profile is then
// updated from its URL. Checks: a stored profile's file holds exactly the bytes the core was shown, its label is
// set and trimmed, its update time set; a refusal fails with the core's text; any other failure is an exception
// of the download's; whatever the outcome, a file that was there before is unchanged unless the content was
// stored, and no temporary file is left.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>
#include <boost/json.hpp>

#include "app/core_link/core_client.h"
#include "app/core_link/transport_message.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/profiles/subscription/subscription_fetch.h"

namespace {
using namespace tarvolen;
using profiles::ProfileContent;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kProfile = 42;
const QByteArray kOld = "old content\n";

struct World {
  int argc = 1;
  char name[8] = "fuzz";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QTemporaryDir dir;
  QString home = dir.path();
  corelink::ActionOutcome reply;
  bool refuse = false;
  QByteArray shown;
  std::unique_ptr<profiles::SubscriptionService> service;
  std::unique_ptr<ProfileContent> content;
  World() {
    profiles::SubscriptionRoutes routes;
    routes.useProxyForAppRequests = [] { return false; };
    routes.connectionStarted = [] { return false; };
    routes.coreConnected = [] { return true; };
    routes.mixedPort = [] { return std::int64_t(0); };
    routes.coreFetch = [this](corelink::SubscriptionRequest) -> QCoro::Task<corelink::ActionOutcome> {
      co_return reply;
    };
    service = std::make_unique<profiles::SubscriptionService>(routes);
    content = std::make_unique<ProfileContent>(
        profiles::ProfileContentServices{[this] { return home; },
                                         [this](QString path) -> QCoro::Task<std::string> {
                                           QFile f(path);
                                           check(f.open(QIODevice::ReadOnly));
                                           shown = f.readAll();
                                           co_return refuse ? std::string("refused by the core") : std::string();
                                         },
                                         service.get(), nullptr});
  }
};

World& world() {
  static World w;
  return w;
}

// Runs the loop until the task ends and throws its failure (QCoro's waitFor never returns from a task that
// throws).
models::Profile resultOf(QCoro::Task<models::Profile> task) {
  std::optional<models::Profile> value;
  std::exception_ptr error;
  bool done = false;
  [](QCoro::Task<models::Profile>& t, std::optional<models::Profile>& v, std::exception_ptr& e,
     bool& d) -> QCoro::Task<void> {
    try {
      v.emplace(co_await t);
    } catch (...) {
      e = std::current_exception();
    }
    d = true;
  }(task, value, error, done);
  // Nothing here waits on a timer or a socket: the stand-ins answer at once.
  for (int i = 0; !done && i < 100000; ++i) QCoreApplication::processEvents();
  check(done);
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  World& w = world();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::system::error_code ec;
  auto parsed = boost::json::parse(text, ec);
  w.reply = corelink::ActionOutcome{};
  w.reply.data = ec ? boost::json::value(text) : std::move(parsed);
  w.refuse = data[0] & 1;
  w.shown.clear();

  const QString file = profiles::profileFilePath(w.home, kProfile);
  QDir().mkpath(profiles::profilesDirPath(w.home));
  {
    QFile f(file);
    check(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(kOld) == kOld.size());
  }
  models::Profile p = profiles::newProfile("https://sub.example/path?token=t", (data[0] & 2) ? " mine " : "");
  p.id = kProfile;

  bool stored = false;
  try {
    models::Profile out = resultOf(w.content->updateProfileContent(p));
    stored = true;
    check(!w.refuse);
    check(fileBytes(file) == w.shown);
    const QString label = QString::fromStdString(out.label);
    check(!label.isEmpty() && label == label.trimmed());
    if (data[0] & 2) check(out.label == "mine");
    check(out.lastUpdateDate.has_value());
  } catch (const profiles::ProfileContentRefused& e) {
    check(w.refuse && std::string(e.what()) == "refused by the core");
  } catch (const profiles::SubscriptionError&) {
  } catch (const profiles::HttpFailure&) {
  } catch (const std::runtime_error&) {
    // The headers' own refusals (a repeated header, a malformed file name).
  }
  if (!stored) check(fileBytes(file) == kOld);
  // The temporary copies the core was shown are gone.
  check(QDir(w.home + QStringLiteral("/temp")).entryList(QDir::Files | QDir::Hidden).isEmpty());
  return 0;
}
