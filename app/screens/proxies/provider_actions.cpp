#include "app/screens/proxies/provider_actions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryFile>

#include "app/core_link/core_client.h"
#include "app/l10n/app_localizations.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"

namespace tarvolen::screens::proxies {

namespace {

const l10n::LocalizedMessages& actionTexts() { return l10n::currentAppLocalizations(); }

class ClientCalls final : public ProviderCoreCalls {
 public:
  QCoro::Task<std::optional<models::ExternalProvider>> getExternalProvider(std::string name) override {
    co_return co_await corelink::CoreClient::instance().getExternalProvider(name);
  }
  QCoro::Task<std::string> updateExternalProvider(std::string name) override {
    co_return co_await corelink::CoreClient::instance().updateExternalProvider(name);
  }
  QCoro::Task<std::string> sideLoadExternalProvider(std::string name, std::string content) override {
    co_return co_await corelink::CoreClient::instance().sideLoadExternalProvider(name, content);
  }
};

bool inside(const QString& path, const QString& root) {
  return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

bool isUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)QString(decoder(bytes));
  return !decoder.hasError();
}

}  // namespace

ProviderCoreCalls& clientProviderCalls() {
  static ClientCalls calls;
  return calls;
}

std::string providerTaskKey(const std::string& name) { return "provider_" + name; }

std::optional<QString> providerPathInside(const QString& path, const QString& home) {
  if (path.isEmpty() || home.isEmpty()) return std::nullopt;
  for (QChar ch : path)
    if (ch.unicode() < 0x20) return std::nullopt;
  const QString realHome = QFileInfo(home).canonicalFilePath();
  if (realHome.isEmpty()) return std::nullopt;
  const QString absolute = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir(home).filePath(path));
  const QString cleanHome = QDir::cleanPath(QFileInfo(home).absoluteFilePath());
  if (!inside(absolute, cleanHome) && !inside(absolute, realHome)) return std::nullopt;
  // The deepest part that exists, links followed, must stay inside too; the rest is made below it.
  QString probe = absolute;
  while (!QFileInfo::exists(probe) && !QFileInfo(probe).isSymLink()) {
    const QString up = QFileInfo(probe).path();
    if (up == probe) return std::nullopt;
    probe = up;
  }
  const QString real = QFileInfo(probe).canonicalFilePath();
  if (real.isEmpty() || !inside(real, realHome)) return std::nullopt;
  if (probe == absolute) return real;
  return QDir::cleanPath(real + absolute.mid(probe.size()));
}

ProviderActions::ProviderActions(state::ProviderContainer& container, ProviderCoreCalls& core,
                                 std::function<void()> groupsRefresh, QString home)
    : container_(container), core_(core), groupsRefresh_(std::move(groupsRefresh)), home_(std::move(home)) {}

QCoro::Task<std::string> ProviderActions::updateProviderAction(models::ExternalProvider provider) {
  auto flag = container_.notifier(state::isUpdatingProvider(providerTaskKey(provider.name)));
  flag->setState(true);
  struct Clear {
    decltype(flag) f;
    ~Clear() {
      if (f->isLive()) f->setState(false);
    }
  } clear{flag};
  std::string error = co_await core_.updateExternalProvider(provider.name);
  if (error.empty()) {
    auto fresh = co_await core_.getExternalProvider(provider.name);
    container_.notifier(state::providersProvider)->replaceExternalProvider(fresh);
  }
  co_return error;
}

QCoro::Task<std::vector<UpdatingMessage>> ProviderActions::updateAllProviders() {
  struct Shared {
    std::vector<UpdatingMessage> failures;
    std::exception_ptr thrown;
  };
  auto shared = std::make_shared<Shared>();
  const auto providers = container_.read(state::providersProvider).items();
  std::vector<QCoro::Task<void>> running;
  running.reserve(providers.size());
  for (const auto& p : providers)
    running.push_back([](ProviderActions* me, models::ExternalProvider p, std::shared_ptr<Shared> s) -> QCoro::Task<void> {
      try {
        const std::string error = co_await me->updateProviderAction(p);
        if (!error.empty()) s->failures.push_back({QString::fromStdString(p.name), QString::fromStdString(error)});
      } catch (...) {
        if (!s->thrown) s->thrown = std::current_exception();
      }
    }(this, p, shared));
  for (auto& t : running) co_await std::move(t);
  if (shared->thrown) std::rethrow_exception(shared->thrown);
  if (groupsRefresh_) groupsRefresh_();
  co_return shared->failures;
}

QCoro::Task<std::string> ProviderActions::syncProvider(models::ExternalProvider provider) {
  if (provider.vehicleType != "HTTP") co_return std::string();
  std::string error;
  try {
    error = co_await updateProviderAction(provider);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (groupsRefresh_) groupsRefresh_();
  co_return error;
}

QCoro::Task<std::string> ProviderActions::sideLoadProvider(models::ExternalProvider provider, QByteArray bytes) {
  if (!provider.path || provider.path->empty()) co_return std::string();
  std::string error;
  const auto target = providerPathInside(QString::fromStdString(*provider.path), home_);
  if (!target) {
    error = actionTexts().providerPathOutsideHome().toStdString();
  } else if (!isUtf8(bytes)) {
    error = actionTexts().fileNotUtf8().toStdString();
  } else {
    const QFileInfo info(*target);
    QDir().mkpath(info.path());
    // The new content waits beside the old file until the core has taken it.
    QTemporaryFile staged(info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    if (!staged.open() || staged.write(bytes) != bytes.size() || !staged.flush()) {
      error = staged.errorString().toStdString();
    } else {
      try {
        error = co_await core_.sideLoadExternalProvider(provider.name, bytes.toStdString());
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (error.empty()) {
        staged.close();
        // rename(2) replaces the old file in one step.
        if (std::rename(QFile::encodeName(staged.fileName()).constData(), QFile::encodeName(*target).constData()) != 0)
          error = std::string("rename: ") + std::strerror(errno);
        else
          staged.setAutoRemove(false);
      }
    }
    if (error.empty()) {
      auto fresh = co_await core_.getExternalProvider(provider.name);
      container_.notifier(state::providersProvider)->replaceExternalProvider(fresh);
    }
  }
  if (groupsRefresh_) groupsRefresh_();
  co_return error;
}

}  // namespace tarvolen::screens::proxies
