// Share-link subscriptions of 10 000 links, base64 and plain, turned into proxy entries; next to them the same
// proxies read from YAML the way a configuration's `proxies:` list is, and both read by the option decoder.
// Counters: links per second and the peak of heap bytes above the start of the call.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "korvel/common/convert/convert.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/yaml.h"
#include "bench/support/heap_count.h"


namespace {

using namespace korvel;
// A multiple of five, so each of the five link kinds gets 2,000 links. The conversion and the YAML
// reading both compare their result with this count to notice lost entries.
constexpr int kLinks = 10000;

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest first. "Man"
// becomes "TWFu"; a lone "M" is 0x4D0000, whose top indexes 19 and 16 give "TQ" before two padding
// signs.
std::string base64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  // One or two bytes are left here. With one, the second byte is not read, because it would lie
  // past the end of the view, and the third output character becomes padding.
  if (size_t rest = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(rest == 2 ? a[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A provider's mix: Shadowsocks, Trojan over WebSocket, VMess JSON, VLESS REALITY and Hysteria2.
const std::string& plainBody() {
  // Built on the first call and kept for the whole process, so later calls cost no more than
  // returning the reference.
  static const std::string body = [] {
    std::string b;
    for (int i = 0; i < kLinks; ++i) {
      // The index goes into every name and host, so no two entries of the body are alike.
      std::string n = std::to_string(i), host = "node" + n + ".example.com";
      switch (i % 5) {
        // Only the cipher and password part is base64 here; host, port and name stay readable. The
        // space in the name is percent-escaped, while the other link kinds carry it raw.
        case 0: b += "ss://" + base64("aes-256-gcm:password" + n) + "@" + host + ":8388#SS%20" + n; break;
        case 1:
          b += "trojan://pw" + n + "@" + host + ":443?sni=cdn.example.com&type=ws&path=%2Fws&host=" + host +
               "#Trojan " + n;
          break;
        case 2:
          // The whole JSON object, server address included, is encoded, so this kind costs a
          // base64 decode and a JSON parse per link. The raw strings close at each )" to splice in
          // the index and the host.
          b += "vmess://" + base64(R"({"v":"2","ps":"VMess )" + n + R"(","add":")" + host +
                                   R"(","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":0,)"
                                   R"("net":"ws","path":"/v?ed=2048","host":")" +
                                   host + R"(","tls":"tls"})");
          break;
        case 3:
          b += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host +
               ":443?security=reality&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2"
               "&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision#VLESS " +
               n;
          break;
        default: b += "hy2://secret" + n + "@" + host + ":8443?sni=" + host + "&insecure=1#HY2 " + n; break;
      }
      // Each link ends in CRLF, the last one too, so the reader has to cope with a carriage return
      // and a final line break.
      b += "\r\n";
    }
    return b;
  }();
  return body;
}

const std::string& base64Body() {
  // Encodes the finished text once more, so the ss and vmess parts are base64 within base64 and
  // the body grows by a third.
  static const std::string body = base64(plainBody());
  return body;
}

// The same proxies as a configuration fragment.
const std::string& yamlBody() {
  // Starts from the converter's own output, so the YAML runs read the same entries in the same
  // order as the link runs and their times can be compared.
  static const std::string body = [] {
    auto entries = convert::ConvertsV2Ray(plainBody());
    YAML::Node root;
    // The first push_back turns the undefined "proxies" node into a sequence.
    for (const auto& e : *entries) root["proxies"].push_back(structure::ToYAML(e));
    YAML::Emitter out;
    out << root;
    // The emitter owns the buffer behind c_str() and dies with this lambda, so the text is copied
    // out.
    return std::string(out.c_str());
  }();
  return body;
}

// One flat record for all five link kinds. Only the name, type, server and port are marked
// required, as each kind has them; fields such as UUID or Cipher belong to some kinds and
// otherwise keep their defaults.
struct proxyRecord {
  std::string Name, Type, Server, UUID, Password, Cipher, Network, SNI, ServerName, Flow, ClientFingerprint;
  int Port = 0, AlterID = 0;
  bool UDP = false, TLS = false, SkipCertVerify = false;
  std::vector<std::string> ALPN;
  // Held as a generic value, so the nested map is not decoded into typed fields.
  structure::Value Opts;
  using Self = proxyRecord;
  // Each entry ties a member to its own name and to the key used in the configuration, and the two
  // can differ in more than case, as ClientFingerprint and client-fingerprint do. A new member
  // needs an entry here to be decoded.
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Type, "Type", "type").Required(),
                           structure::record::Field(&Self::Server, "Server", "server").Required(),
                           structure::record::Field(&Self::UUID, "UUID", "uuid"),
                           structure::record::Field(&Self::Password, "Password", "password"),
                           structure::record::Field(&Self::Cipher, "Cipher", "cipher"),
                           structure::record::Field(&Self::Network, "Network", "network"),
                           structure::record::Field(&Self::SNI, "SNI", "sni"),
                           structure::record::Field(&Self::ServerName, "ServerName", "servername"),
                           structure::record::Field(&Self::Flow, "Flow", "flow"),
                           structure::record::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"),
                           structure::record::Field(&Self::Port, "Port", "port").Required(),
                           structure::record::Field(&Self::AlterID, "AlterID", "alterId"),
                           structure::record::Field(&Self::UDP, "UDP", "udp"),
                           structure::record::Field(&Self::TLS, "TLS", "tls"),
                           structure::record::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           structure::record::Field(&Self::ALPN, "ALPN", "alpn"),
                           structure::record::Field(&Self::Opts, "Opts", "ws-opts"));
  }
  KORVEL_RECORD_FIELDS(proxyRecord, "proxy")
};

// Keeps the address of the default key rewriter, so that object has to outlive every decoder built
// from these settings.
const structure::DecoderSettings kProxy{"proxy", true, &structure::DefaultKeyRewriter()};

// Uses one decoder for the whole list and stops at the first entry that fails, reporting the
// error's text as the reason the run was skipped.
void decodeAll(benchmark::State& st, const std::vector<structure::Value>& entries) {
  structure::Decoder d(kProxy);
  for (const auto& e : entries) {
    // A fresh record per entry keeps a field of one proxy, such as a UUID, from showing up in the
    // next that lacks it.
    proxyRecord r;
    if (auto err = d.Decode(e, &r)) {
      st.SkipWithError(err.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

// What one pass keeps at its peak above what was live before it.
template <class F>
void measured(benchmark::State& st, F pass) {
  // The bodies are made once, outside what is measured.
  benchmark::DoNotOptimize(plainBody().size() + base64Body().size() + yamlBody().size());
  // Holds the largest peak of all iterations, not their mean, so one heavier pass decides the
  // counter.
  int64_t peak = 0;
  for (auto _ : st) {
    // Made anew in each iteration, so every pass is measured from its own starting level. The peak
    // is read after the pass has freed its results, but before this scope ends.
    const tarvolen::bench::HeapPeakScope heap;
    pass();
    peak = std::max(peak, heap.Peak());
  }
  // The rate divides all links handled by the elapsed time: passes of 20 ms each give 10,000 /
  // 0.02 = 500,000 links per second.
  st.counters["links/s"] = benchmark::Counter(static_cast<double>(kLinks) * static_cast<double>(st.iterations()),
                                              benchmark::Counter::kIsRate);
  st.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

// A count other than 10,000 marks the run as skipped, so a converter that drops links cannot look
// fast. The empty list returned then gives decodeAll nothing to do.
std::vector<structure::Value> convertOrFail(benchmark::State& st, const std::string& body) {
  auto r = convert::ConvertsV2Ray(body);
  if (!r || r->size() != kLinks) {
    st.SkipWithError("conversion lost links");
    return {};
  }
  return std::move(*r);
}

// Parsing the YAML text is part of the timed work, as is turning the node tree into values. The
// count is checked as in convertOrFail.
std::vector<structure::Value> yamlOrFail(benchmark::State& st, const std::string& body) {
  auto v = structure::FromYAML(YAML::Load(body)["proxies"]);
  if (!v || v->AsList().size() != kLinks) {
    st.SkipWithError("YAML lost proxies");
    return {};
  }
  return std::move(v->AsList());
}

// The result is a temporary that dies inside the pass, so freeing 10,000 entries counts towards
// the time.
void BM_ConvertBase64(benchmark::State& st) {
  measured(st, [&] { benchmark::DoNotOptimize(convertOrFail(st, base64Body())); });
}
void BM_ConvertPlain(benchmark::State& st) {
  measured(st, [&] { benchmark::DoNotOptimize(convertOrFail(st, plainBody())); });
}
void BM_ReadYAML(benchmark::State& st) {
  measured(st, [&] { benchmark::DoNotOptimize(yamlOrFail(st, yamlBody())); });
}
// The whole way to option records.
void BM_ConvertBase64AndDecode(benchmark::State& st) {
  // The list stays alive until decodeAll returns, so the peak covers all the entries together with
  // the record being filled.
  measured(st, [&] { decodeAll(st, convertOrFail(st, base64Body())); });
}
void BM_ReadYAMLAndDecode(benchmark::State& st) {
  measured(st, [&] { decodeAll(st, yamlOrFail(st, yamlBody())); });
}

// Times are per pass of the whole body, so 20 ms here means 2 microseconds a link.
BENCHMARK(BM_ConvertBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadYAML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertBase64AndDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadYAMLAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
