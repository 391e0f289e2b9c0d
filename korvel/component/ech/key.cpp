/*
 * Reads and writes ECH server keys in PEM form and installs them as a key provider in the TLS
 * server options. LoadECHKey first tries its argument as inline PEM, then as a file path. Inline
 * keys are fixed, while keys from a file sit in shared state that a file watcher replaces when the
 * file changes. The provider takes a shared lock on that state and the watcher callback an
 * exclusive one.
 */
#include "korvel/component/ech/key.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <sstream>

#include "korvel/common/base/base64.h"
#include "korvel/constant/path/path.h"
#include "korvel/component/tls/wire.h"
#include "platform/fswatch/watcher.h"

namespace korvel::ech {
namespace {

constexpr std::string_view kBlockType = "ECH KEYS";

Error invalidPEM() { return Error("invalid ECH keys pem"); }

// Consumes one line ending, as a PEM block's end line carries.
std::string_view afterLine(std::string_view s) {
  if (s.starts_with("\r\n")) return s.substr(2);
  if (s.starts_with("\n")) return s.substr(1);
  return s;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// Owned by the provider lambda; once its last copy is gone, the destructor closes the watcher.
struct watchedKeys {
  std::shared_mutex mu;
  std::vector<tls::ECHKey> current;
  std::unique_ptr<platform::fswatch::Watcher> watcher;
  ~watchedKeys() {
    if (watcher) watcher->Close();
  }
};

}  // namespace

// The body is a run of pairs, private key first and then config, the order MarshalECHKeysPEM
// writes. An input that ends inside a pair fails as a whole. The views are copied into strings
// because they point into body.
Result<std::vector<tls::ECHKey>> UnmarshalECHKeys(std::string_view body) {
  if (body.empty()) return Fail(Error("empty ECH keys"));
  std::vector<tls::ECHKey> out;
  tls::Reader r(body);
  while (!r.Empty()) {
    std::string_view key, config;
    if (!r.Vec(2, key)) return Fail(Error("error parsing private key"));
    if (!r.Vec(2, config)) return Fail(Error("error parsing config"));
    // The first key goes back as retry_configs to a client whose list no longer opens (after a rotation):
    // without it such a client has no way back in band.
    out.push_back({std::string(config), std::string(key), out.empty()});
  }
  return out;
}

Result<std::vector<tls::ECHKey>> ParseECHKeysPEM(std::string_view pem) {
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return Fail(invalidPEM());
  // 11 is the length of the opening marker with its trailing space; the 5 further down skips the
  // closing dashes.
  std::string_view s = pem.substr(begin + 11);
  size_t typeEnd = s.find("-----");
  if (typeEnd == std::string_view::npos) return Fail(invalidPEM());
  std::string_view type = s.substr(0, typeEnd);
  s = s.substr(typeEnd + 5);
  // The end line is built from the type just read, so BEGIN and END have to agree.
  std::string endLine = "-----END " + std::string(type) + "-----";
  size_t end = s.find(endLine);
  if (type != kBlockType || end == std::string_view::npos) return Fail(invalidPEM());
  std::string_view b64 = s.substr(0, end);
  // Headers ("Key: value" lines) are not part of this block's form.
  if (b64.find(':') != std::string_view::npos) return Fail(invalidPEM());
  auto body = DecodeBase64(b64, Base64::Std);
  if (!body.ok) return Fail(invalidPEM());
  // At most one line ending may follow the end line: a second block or a blank line is refused.
  // Text ahead of the BEGIN marker is ignored.
  if (!afterLine(s.substr(end + endLine.size())).empty()) return Fail(invalidPEM());
  auto keys = UnmarshalECHKeys(body.bytes);
  if (!keys) return Fail(Error::Wrap("parse ECH keys: " + keys.error().Text(), {keys.error()}));
  return keys;
}

std::string MarshalECHKeysPEM(const std::vector<tls::ECHKey>& keys) {
  std::string body;
  for (const auto& k : keys) {
    tls::PutVec(body, 2, k.privateKey);
    tls::PutVec(body, 2, k.config);
  }
  std::string b64 = EncodeBase64(body, Base64::Std), out = "-----BEGIN ECH KEYS-----\n";
  // Lines of 64 characters: 100 characters become one line of 64 and one of 36.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END ECH KEYS-----\n";
}

Error LoadECHKey(std::string_view key, tls::ServerOptions& cfg) {
  // With no key given, cfg.echKeys stays as the caller left it.
  if (key.empty()) return {};
  auto inline_ = ParseECHKeysPEM(key);
  if (inline_) {
    // The lambda shares one immutable list, and each call returns a copy of it.
    auto keys = std::make_shared<const std::vector<tls::ECHKey>>(std::move(*inline_));
    cfg.echKeys = [keys] { return *keys; };
    return {};
  }
  auto& paths = constant::Path();
  std::string path = paths.Resolve(key);
  Error pathErr;
  std::vector<tls::ECHKey> loaded;
  // The path check comes before the file is opened, so a path outside the permitted ones is not
  // read.
  if (!paths.IsSafePath(path)) {
    pathErr = paths.ErrNotSafePath(path);
  } else if (auto content = readFile(path); !content) {
    pathErr = content.error();
  } else if (auto parsed = ParseECHKeysPEM(*content); !parsed) {
    pathErr = parsed.error();
  } else {
    loaded = std::move(*parsed);
  }
  // Both attempts failed, and nothing shows which form was meant, so the message carries both
  // causes.
  if (pathErr)
    return Error::Wrap("parse ECH keys failed, maybe format error:" + inline_.error().Text() +
                           ", or path error: " + pathErr.Text(),
                       {inline_.error(), pathErr});

  auto st = std::make_shared<watchedKeys>();
  st->current = std::move(loaded);
  // The state owns the watcher and the watcher holds this callback: a strong reference here would
  // be a cycle that keeps both alive. A callback arriving after the state is gone does nothing.
  std::weak_ptr<watchedKeys> weak = st;
  auto w = platform::fswatch::Watch({path}, [weak, path] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock lk(s->mu);
    // A rewrite that does not parse keeps the keys in service.
    auto content = readFile(path);
    if (!content) return;
    if (auto parsed = ParseECHKeysPEM(*content)) s->current = std::move(*parsed);
  });
  // Without a watcher the provider still serves the keys it loaded.
  if (w) st->watcher = std::move(*w);
  // Holding st keeps the state and its watcher alive as long as the options use them. The list is
  // copied under the lock, so a reload cannot change what a caller received.
  cfg.echKeys = [st] {
    std::shared_lock lk(st->mu);
    return st->current;
  };
  return {};
}

}  // namespace korvel::ech
