/*
 * Loads one provider's content and keeps it fresh, from the local file, a bundle copy or the
 * vehicle. Every load ends in loadBuf, which runs on the blocking pool, compares hashes, parses,
 * writes the file if asked and hands the value to onUpdate. The coroutines on the io threads share
 * the hash, update time and back-off with it. Initial tries the sources in turn and then starts
 * either the periodic pull or the file watch. Close cancels the context that the waits and vehicle
 * reads use, then drops the watcher.
 */
#include "korvel/component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/slowdown/backoff.h"
#include "korvel/log/log.h"
#include "platform/fswatch/watcher.h"

namespace korvel::resource {
namespace {

using std::chrono::nanoseconds;
using constant::provider::VehicleType;

// Writes to a watched file have settled once none came for this long.
constexpr auto quietPeriod = std::chrono::milliseconds(100);

Task<Result<bool>> sleepResult(nanoseconds d) { co_return co_await Sleep(d); }

// The context is tested before the duration, so a zero wait on an ended context still gives false.
Task<bool> systemWait(ContextPtr ctx, nanoseconds d) {
  if (ctx->Done()) co_return false;
  if (d.count() <= 0) co_return true;
  auto r = co_await WithContext(sleepResult(d), ctx);
  co_return r.has_value() && *r;
}

struct bundleCopy {
  std::shared_ptr<const std::vector<uint8_t>> content;
  std::optional<TimePoint> modTime;
};

struct localFile {
  std::vector<uint8_t> content;
  TimePoint modTime;
};

// Nothing comes back for a path that cannot be opened or read or is not a regular file; an empty
// file is a valid, empty content. Time and bytes come from the same descriptor, so a rename in
// between cannot mix two files.
std::optional<localFile> readLocal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  localFile f;
  f.modTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  if (st.st_size > 0) f.content.reserve(static_cast<size_t>(st.st_size));
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    f.content.insert(f.content.end(), buf.data(), buf.data() + n);
  }
  ::close(fd);
  return f;
}

// Sets access and modification time to now, split into seconds and nanoseconds: 1500000000 ns
// becomes {1, 500000000}. Initial takes the modification time as the content's age, so a confirmed
// content still counts as fresh after a restart. A failure is ignored.
void touch(const std::string& path, TimePoint now) {
  auto ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// More than interval since t; an unset t is infinitely old.
bool olderThan(TimePoint now, const std::optional<TimePoint>& t, nanoseconds interval) {
  if (!t) return true;
  // Strictly more: with an interval of 60 s, an age of exactly 60 s is not old yet.
  return std::chrono::duration_cast<nanoseconds>(now - *t) > interval;
}

}  // namespace

Clock SystemClock() { return Clock{[] { return std::chrono::system_clock::now(); }, systemWait}; }

namespace detail {

// Loads (file reads, the parse, the write with its fsync) run on the blocking pool, one at a time per fetcher
// through its lane: a load waiting for the one before it waits in the lane, on no thread. loadMu is held for a
// whole load, so a load whose waiter was cancelled, still running, keeps the next one out; fieldMu guards the
// fields for the short reads of the io threads.
struct fetcherCore::state {
  explicit state(const slowdown::Backoff& b) : backoff(b) {}
  runtime::BlockingLane lane{"provider load", 1};
  std::mutex loadMu;
  mutable std::mutex fieldMu;  // hash, updatedAt, backoff
  utils::HashType hash;
  std::optional<TimePoint> updatedAt;
  slowdown::Backoff backoff;

  // Guards watcher and closed together, so that a watch finished after Close is closed at once
  // instead of being kept.
  std::mutex watchMu;
  std::unique_ptr<platform::fswatch::Watcher> watcher;
  bool closed = false;
  // Counts file events; the value an event gets is its generation, and a later event makes it
  // stale.
  std::atomic<uint64_t> changes{0};
};

fetcherCore::fetcherCore(Private, std::string name, nanoseconds interval, constant::provider::VehiclePtr vehicle,
                         BundleFile bundle, Parser parser, OnUpdate onUpdate, Clock clock)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      bundle_(std::move(bundle)),
      parser_(std::move(parser)),
      onUpdate_(std::move(onUpdate)),
      clock_(std::move(clock)),
      s_(std::make_unique<state>(
          slowdown::Backoff(2.0, false, std::min<nanoseconds>(interval, std::chrono::seconds(10)), interval))) {
  // Derived from the background context and not from a caller's, so pulls outlive the call that
  // started them and end with Close.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  ctxCancel_ = std::move(cancel);
}

// A running pull loop owns the core, so this cannot run before that loop has ended; the Fetcher's
// destructor calls Close itself to end it.
fetcherCore::~fetcherCore() { Close(); }

std::optional<TimePoint> fetcherCore::UpdatedAt() const {
  std::lock_guard lk(s_->fieldMu);
  return s_->updatedAt;
}

// A null content means the source reported no change. The lock order is loadMu, then fieldMu, and
// fieldMu is released before the parser, the write and onUpdate, so readers of the fields do not
// wait for them.
Result<fetcherCore::Load> fetcherCore::loadBuf(const std::vector<uint8_t>* content, const utils::HashType& hash,
                                               bool writeBack) {
  std::lock_guard load(s_->loadMu);
  // Read once the lock is held, so a load that had to wait is not stamped with the time it was
  // queued.
  const TimePoint now = clock_.Now();
  bool same;
  {
    std::lock_guard lk(s_->fieldMu);
    same = hash == s_->hash;
    if (same) {
      s_->updatedAt = now;
      s_->backoff.Reset();
    }
  }
  if (same) {
    if (writeBack) touch(vehicle_->Path(), now);
    return Load{nullptr, true};
  }
  // The server said nothing changed, but the content in force moved on meanwhile: keep it.
  if (!content) return Load{nullptr, true};
  auto parsed = parser_(std::span<const uint8_t>(*content));
  // The hash and time stay as they were, so the same bytes are parsed again next time instead of
  // counting as the same.
  if (!parsed) {
    std::lock_guard lk(s_->fieldMu);
    s_->backoff.AddAttempt();
    return Fail(parsed.error());
  }
  {
    std::lock_guard lk(s_->fieldMu);
    s_->backoff.Reset();
  }
  // Written only after the parse, so refused bytes do not replace a good file. If the write fails,
  // the hash has not moved and onUpdate is not called; the next load of these bytes tries again.
  if (writeBack) {
    if (auto e = vehicle_->Write(std::span<const uint8_t>(*content)); e) return Fail(e);
  }
  {
    std::lock_guard lk(s_->fieldMu);
    s_->updatedAt = now;
    s_->hash = hash;
  }
  // Must come before the return: the Fetcher later moves the V out of this shared object, and
  // onUpdate has to see it whole.
  if (onUpdate_) onUpdate_(*parsed);
  return Load{std::move(*parsed), false};
}

// Nothing is queued until the result is awaited, so callers keep the core alive up to then. From
// there the job holds its own references and can finish even if its waiter is gone.
Task<Result<fetcherCore::Load>> fetcherCore::loadOnPool(std::shared_ptr<const std::vector<uint8_t>> content,
                                                        utils::HashType hash, bool writeBack) {
  auto job = runtime::Blocking(s_->lane, [self = shared_from_this(), content, hash, writeBack] {
    return self->loadBuf(content.get(), hash, writeBack);
  });
  co_return co_await std::move(job);
}

Task<Result<fetcherCore::Load>> fetcherCore::Update() {
  auto self = shared_from_this();
  utils::HashType current;
  {
    std::lock_guard lk(s_->fieldMu);
    // A copy for the vehicle's conditional read; another load may change the hash meanwhile, which
    // loadBuf checks again.
    current = s_->hash;
  }
  auto v = vehicle_;
  auto r = co_await v->Read(ctx_, current);
  if (!r) {
    std::lock_guard lk(s_->fieldMu);
    s_->backoff.AddAttempt();
    co_return Fail(r.error());
  }
  auto content = r->noContent ? nullptr : std::make_shared<const std::vector<uint8_t>>(std::move(r->content));
  // A File vehicle's bytes came from the very path a write-back would go to, so it is left out.
  auto load = loadOnPool(std::move(content), r->hash, v->Type() != VehicleType::File);
  co_return co_await std::move(load);
}

Task<Result<fetcherCore::Load>> fetcherCore::SideUpdate(std::span<const uint8_t> content) {
  // Not a coroutine: the bytes are taken now, while the caller's span is still valid.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(content.begin(), content.end());
  return loadOnPool(std::move(bytes), utils::MakeHash(content), true);
}

// Local file, bundle, vehicle: a copy that is missing or fails to load falls through to the next
// source, and only the vehicle's failure is returned as a load error.
Task<Result<fetcherCore::Parsed>> fetcherCore::Initial() {
  auto self = shared_from_this();
  const std::string path = vehicle_->Path();

  auto read = runtime::Blocking([path] { return readLocal(path); });
  auto local = co_await std::move(read);
  if (local && *local) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move((*local)->content));
    auto hash = utils::MakeHash(std::span<const uint8_t>(*bytes));
    // No write-back: the file already holds these bytes, and touching it would hide its age.
    auto load = loadOnPool(std::move(bytes), hash, false);
    auto l = co_await std::move(load);
    {
      std::lock_guard lk(s_->fieldMu);
      // Replaces the time loadBuf stamped with the file's own, so the schedule counts from the
      // real age. With an interval of 1 h, a file 2 h old forces an update.
      s_->updatedAt = (*local)->modTime;
    }
    if (l) {
      if (auto e = startPullLoop(olderThan(clock_.Now(), (*local)->modTime, interval_)); e) co_return Fail(e);
      co_return std::move(l->Value);
    }
  }

  if (bundle_) {
    // Opening the archive and reading the entry out of it are file work too: on the pool, not the io thread.
    auto extract = runtime::Blocking([bundle = bundle_]() -> Result<bundleCopy> {
      auto entry = bundle();
      if (!entry) return Fail(entry.error());
      auto bytes = (*entry)->ReadAll();
      if (!bytes) return Fail(bytes.error());
      return bundleCopy{std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)), (*entry)->ModTime()};
    });
    auto copy = co_await std::move(extract);
    Error failed;
    if (!copy) {
      failed = copy.error();
    } else {
      auto hash = utils::MakeHash(std::span<const uint8_t>(*copy->content));
      // Written back, so the next start finds the bundle's content as a local file.
      auto load = loadOnPool(copy->content, hash, true);
      auto l = co_await std::move(load);
      {
        std::lock_guard lk(s_->fieldMu);
        s_->updatedAt = copy->modTime;
      }
      if (l) {
        log::Infoln("[Provider] %s extract successful from bundle file", name_);
        if (auto e = startPullLoop(olderThan(clock_.Now(), copy->modTime, interval_)); e) co_return Fail(e);
        co_return std::move(l->Value);
      }
      failed = l.error();
    }
    log::Warnln("[Provider] %s read bundle file error: %s", name_, failed.Text());
  }

  auto u = co_await Update();
  // Started even when the update failed, so that a provider without content at start gets later
  // tries.
  if (auto e = startPullLoop(false); e) co_return Fail(e);
  if (!u) co_return Fail(u.error());
  co_return std::move(u->Value);
}

Error fetcherCore::startPullLoop(bool force) {
  if (vehicle_->Type() != VehicleType::File) {
    if (interval_.count() > 0) runtime::Spawn(pullLoop(shared_from_this(), force));
    return {};
  }
  // Weak, because the core's state owns the watcher whose callback holds this.
  std::weak_ptr<fetcherCore> weak = weak_from_this();
  state* s = s_.get();
  auto w = platform::fswatch::Watch({vehicle_->Path()}, [weak, s, clock = clock_, ctx = ctx_] {
    // Only the last change of a burst reloads, once the quiet period has passed.
    const uint64_t g = s->changes.fetch_add(1) + 1;
    runtime::Spawn(afterQuiet(weak, clock, ctx, g));
  });
  if (!w) return w.error();
  std::lock_guard lk(s_->watchMu);
  if (s_->closed) {
    (*w)->Close();
    return {};
  }
  if (s_->watcher) s_->watcher->Close();
  s_->watcher = std::move(*w);
  return {};
}

// Writes at 0, 40 and 80 ms get generations 1, 2 and 3. The waits ending at 100 and 140 ms find
// the counter at 3 and stop; the one ending at 180 ms updates. The core is locked only after the
// wait, so a pending one does not keep it alive.
Task<void> fetcherCore::afterQuiet(std::weak_ptr<fetcherCore> weak, Clock clock, ContextPtr ctx,
                                   uint64_t generation) {
  auto wait = clock.Wait;
  if (!co_await wait(ctx, quietPeriod)) co_return;
  auto self = weak.lock();
  if (!self || self->ctx_->Done() || self->s_->changes.load() != generation) co_return;
  co_await updateWithLog(std::move(self));
}

Task<void> fetcherCore::updateWithLog(std::shared_ptr<fetcherCore> self) {
  auto r = co_await self->Update();
  if (!r) {
    log::Warnln("[Provider] %s pull error: %s", self->name_, r.error().Text());
  } else if (r->Same) {
    log::Debugln("[Provider] %s's content doesn't change", self->name_);
  } else {
    log::Infoln("[Provider] %s's content update", self->name_);
  }
}

Task<void> fetcherCore::pullLoop(std::shared_ptr<fetcherCore> self, bool force) {
  const nanoseconds interval = self->interval_;
  std::optional<TimePoint> updatedAt;
  {
    std::lock_guard lk(self->s_->fieldMu);
    updatedAt = self->s_->updatedAt;
  }
  // Taken before a forced update, so that an old content is pulled again at once after it.
  nanoseconds delay{0};
  if (updatedAt) {
    auto elapsed = std::chrono::duration_cast<nanoseconds>(self->clock_.Now() - *updatedAt);
    // With an interval of 60 s, a content 45 s old waits 15 s and one 90 s old gives -30 s, which
    // means at once. A time 20 s in the future would give 80 s and is capped at 60 s.
    delay = std::min(interval, interval - elapsed);
  }
  if (force) {
    log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
    co_await updateWithLog(self);
  }
  auto& backoff = self->s_->backoff;
  if (backoff.Attempt() > 0) delay = std::min(delay, backoff.ForAttempt(backoff.Attempt()));
  for (;;) {
    if (self->ctx_->Done()) co_return;
    auto wait = self->clock_.Wait;
    if (!co_await wait(self->ctx_, delay)) co_return;
    if (self->ctx_->Done()) co_return;
    co_await updateWithLog(self);
    delay = interval;
    // After a failure the back-off can only shorten the wait, since the interval stays the upper
    // bound.
    if (backoff.Attempt() > 0) delay = std::min(delay, backoff.ForAttempt(backoff.Attempt()));
  }
}

void fetcherCore::Close() {
  if (ctxCancel_) ctxCancel_();
  std::unique_ptr<platform::fswatch::Watcher> w;
  {
    std::lock_guard lk(s_->watchMu);
    s_->closed = true;
    // Moved out under the lock and closed outside it; a second Close finds nothing left to close.
    w = std::move(s_->watcher);
  }
  if (w) w->Close();
}

}  // namespace detail
}  // namespace korvel::resource
