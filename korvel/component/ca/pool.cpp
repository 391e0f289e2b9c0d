#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/native.h"

namespace korvel::ca {

std::string DER(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

X509Ptr ParseDER(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate make the text something else than one DER certificate.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

std::string SSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string out(fallback);
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

CertPool::CertPool() : impl_(std::make_unique<Impl>()) {
  impl_->store = X509_STORE_new();
  // Any certificate of the pool is a trust anchor, a CA below a root included.
  X509_STORE_set_flags(impl_->store, X509_V_FLAG_PARTIAL_CHAIN);
}

CertPool::~CertPool() { X509_STORE_free(impl_->store); }

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  std::lock_guard lk(impl_->loadMu);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  bool any = false;
  for (;;) {
    X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    if (!x) {
      // A block that is not a certificate or does not parse is skipped; the end of the input stops.
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || e == 0) break;
      continue;
    }
    if (X509_STORE_add_cert(impl_->store, x.get()) == 1) {
      any = true;
      ++impl_->count;
    }
    ERR_clear_error();
  }
  BIO_free(bio);
  return any;
}

Error CertPool::AddDER(std::string_view der) {
  auto x = ParseDER(der);
  if (!x) {
    ERR_clear_error();
    return Error("add certificate failed");
  }
  std::lock_guard lk(impl_->loadMu);
  X509_STORE_add_cert(impl_->store, x.get());
  ERR_clear_error();
  ++impl_->count;
  return {};
}

Error CertPool::AddSystemRoots() {
  if (X509_STORE_set_default_paths(impl_->store) != 1) return Error(SSLError("system roots unavailable"));
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(impl_->store);
  impl_->count = static_cast<size_t>(sk_X509_OBJECT_num(objs));
  return {};
}

void CertPool::DeferSystemRoots() { impl_->deferred = true; }

void CertPool::LoadDeferred() const {
  if (!impl_->deferred.load(std::memory_order_acquire)) return;
  std::lock_guard lk(impl_->loadMu);
  if (!impl_->deferred.load(std::memory_order_relaxed)) return;
  // An unreadable system store leaves the pool as it is.
  (void)const_cast<CertPool*>(this)->AddSystemRoots();
  impl_->deferred.store(false, std::memory_order_release);
}

bool CertPool::Loaded() const { return !impl_->deferred.load(std::memory_order_acquire); }

CertPool::Impl& CertPool::impl() const {
  LoadDeferred();
  return *impl_;
}

size_t CertPool::Len() const {
  LoadDeferred();
  return impl_->count;
}

namespace {

// Compiled-in CA bundle; the delivered build carries none.
constexpr std::string_view kEmbeddedBundle = "";

bool parseBool(std::string_view s, bool* ok) {
  *ok = true;
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  *ok = false;
  return false;
}

struct flags {
  bool disableEmbed = false;
  bool disableSystem = false;
};

flags readFlags(const EnvLookup& getenv) {
  auto get = [&](const char* name) {
    auto v = getenv(name);
    bool ok = false;
    bool b = v ? parseBool(*v, &ok) : false;
    return ok && b;
  };
  return flags{get("DISABLE_EMBED_CA"), get("DISABLE_SYSTEM_CA")};
}

struct poolState {
  std::mutex mu;
  std::once_flag flagsOnce;
  flags f;
  CertPoolPtr pool;
  std::weak_ptr<CertPool> reading;  // the pool whose deferred roots were handed to the blocking pool
};

poolState& state() {
  static poolState s;
  return s;
}

const flags& flagsLocked(poolState& s) {
  std::call_once(s.flagsOnce, [&] {
    s.f = readFlags([](const char* n) -> std::optional<std::string> {
      const char* v = std::getenv(n);
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
  });
  return s.f;
}

void buildLocked(poolState& s) {
  const auto& f = flagsLocked(s);
  auto pool = std::make_shared<CertPool>();
  if (!f.disableSystem) pool->DeferSystemRoots();
  if (!f.disableEmbed) pool->AppendCertsFromPEM(kEmbeddedBundle);
  s.pool = std::move(pool);
}

// Whoever asks for the pool is about to verify with it: its roots are read now on the blocking pool, so that
// no handshake on an io thread has to read them.
// A read ahead still running when the process exits would meet the crypto library's own clean-up (an exit
// handler registered before this one, so run after it): exit waits for a running read and skips queued ones.
struct readAheadGate {
  std::mutex mu;
  bool closed = false;
};
readAheadGate& gate() {
  static readAheadGate* g = [] {
    auto* made = new readAheadGate;  // never freed: exit handlers and late jobs use it
    std::atexit([] {
      std::lock_guard lk(gate().mu);
      gate().closed = true;
    });
    return made;
  }();
  return *g;
}

void readAheadLocked(poolState& s) {
  if (s.pool->Loaded() || s.reading.lock() == s.pool) return;
  s.reading = s.pool;
  gate();
  runtime::Spawn([](CertPoolPtr pool) -> runtime::Task<void> {
    auto job = [pool] {
      std::lock_guard lk(gate().mu);
      if (!gate().closed) pool->LoadDeferred();
    };
    (void)co_await runtime::Blocking(std::move(job));
  }(s.pool));
}

}  // namespace

void LoadFlags(const EnvLookup& getenv) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  std::call_once(s.flagsOnce, [] {});
  s.f = readFlags(getenv);
}

CertPoolPtr GetCertPool() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.pool) buildLocked(s);
  readAheadLocked(s);
  return s.pool;
}

Error AddCertificate(std::string_view certificate) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (certificate.empty()) return Error("certificate is empty");
  if (!s.pool) buildLocked(s);
  if (s.pool->AppendCertsFromPEM(certificate)) return {};
  return s.pool->AddDER(certificate);
}

void ResetCertificate() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // A pool that was handed out was verified with; its successor likely will be, by handshakes that fetch it
  // late (on an io thread): read it ahead as well.
  bool used = s.pool && s.reading.lock() == s.pool;
  buildLocked(s);
  if (used) readAheadLocked(s);
}

// The bundle's certificates alone; none when the bundle is empty or holds no certificate.
CertPoolPtr zeroTrustPool() {
  static const CertPoolPtr pool = [] {
    CertPoolPtr p;
    if (kEmbeddedBundle.empty()) return p;
    p = std::make_shared<CertPool>();
    if (!p->AppendCertsFromPEM(kEmbeddedBundle)) p.reset();
    return p;
  }();
  return pool;
}

}  // namespace korvel::ca
