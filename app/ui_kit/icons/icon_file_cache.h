// The image cache of icon files: one local file per address under the cache folder, handed out as a stream (the
// stored copy first, then a fresh download when there is none or it has outlived its validity). Downloads go
// through the application's HTTP client, capped like every icon file; a failure ends the stream without a file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QString>

#include "app/ui_kit/icons/icon_preview.h"

class QNetworkAccessManager;

namespace tarvolen::state {
class Clock;
}  // namespace tarvolen::state

namespace tarvolen::ui_kit {

class IconFileCache {
 public:
  static constexpr std::chrono::hours kDefaultValidity{24 * 7};
  using OnResult = std::function<void(const IconCacheResult&)>;
  using OnEnd = std::function<void()>;

  // `http` is the application's one client (not owned); `dir` is made when missing.
  IconFileCache(QNetworkAccessManager& http, state::Clock& clock, QString dir,
                std::chrono::seconds validity = kDefaultValidity);
  ~IconFileCache();
  IconFileCache(const IconFileCache&) = delete;
  IconFileCache& operator=(const IconFileCache&) = delete;

  // A running stream; cancelled (download aborted, nothing more delivered) when destroyed or reset.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription() { cancel(); }
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      cancel();
      state_ = std::move(other.state_);
      return *this;
    }
    void cancel();
    bool active() const;

   private:
    friend class IconFileCache;
    struct State;
    std::shared_ptr<State> state_;
  };

  // Results run on the calling (UI) thread, the stored copy's synchronously inside subscribe.
  Subscription subscribe(const QString& url, OnResult onResult, OnEnd onEnd = {});
  // Where the address's file is kept.
  QString filePathFor(const QString& url) const;

 private:
  void download(const std::shared_ptr<Subscription::State>& state);

  QNetworkAccessManager& http_;
  state::Clock& clock_;
  QString dir_;
  std::chrono::seconds validity_;
  // Replies outliving the cache finish without touching it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::ui_kit
