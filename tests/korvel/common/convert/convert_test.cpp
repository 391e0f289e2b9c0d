// Share-link subscriptions converted to proxy entries, each read by the option decoder as the same entry
// written in YAML would be.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "korvel/common/convert/base64.h"
#include "korvel/common/convert/cipher.h"
#include "korvel/common/convert/convert.h"
#include "korvel/common/convert/tables.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/log/log.h"
#include "tests/korvel/common/convert/records.h"

namespace korvel::convert {
namespace {

using structure::Value;
using testing::Proxy;

// A separate encoder for building inputs, so that a mistake in EncodeBase64 cannot cancel out
// against the decoder under test. It writes the standard alphabet without padding unless asked
// otherwise.
std::string encode(std::string_view in, bool url = false, bool pad = false) {
  const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them back as four 6-bit indexes: "abc" is 0x616263,
    // which gives 24, 22, 9 and 35, or "YWJj". The uint8_t casts keep bytes above 0x7f from being
    // sign-extended into the neighbouring bits.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest) {
    // One or two bytes are left, and the missing ones count as zero bits. A lone "a" gives the
    // indexes 24 and 16, so "YQ", with "==" if padded; two bytes give three characters and a
    // single "=".
    uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Used for both sides of a comparison, so a port held as text in a converted entry and the plain
// number in its YAML twin must come out the same.
const structure::DecoderSettings kProxy{"proxy", true, &structure::DefaultKeyRewriter()};

Proxy decode(const Value& v) {
  Proxy p;
  auto err = structure::Decoder(kProxy).Decode(v, &p);
  // A decoding error fails the test without ending it; the caller then compares whatever was
  // filled in.
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// The keys of a map, nested maps in braces: the shape the decoder would silently drop parts of.
std::string shape(const Value& v) {
  // Anything but a map adds nothing after its key, so lists are not looked into.
  if (v.kind() != Value::Kind::Map) return "";
  std::vector<std::string> keys;
  for (const auto& e : v.AsMap()) keys.push_back(e.key.AsString() + shape(e.value));
  // Sorting makes the order of keys irrelevant. A map with path and a nested headers map holding
  // Host becomes "{headers{Host,},path,}".
  std::sort(keys.begin(), keys.end());
  std::string out = "{";
  for (const auto& k : keys) out += k + ",";
  return out + "}";
}

// Random user agents become "<ua>" once they are known to come from the table.
void normalise(Value& v) {
  // Only maps are walked, so a user agent inside a list would be left as it is.
  if (v.kind() != Value::Kind::Map) return;
  for (auto& e : v.AsMap()) {
    if (e.key.AsString() == "User-Agent" && e.value.kind() == Value::Kind::String) {
      auto& t = kUserAgentTable;
      // Membership is checked before the text is replaced, since afterwards nothing would show
      // where it came from.
      EXPECT_NE(std::find(t.begin(), t.end(), e.value.AsString()), t.end()) << e.value.AsString();
      e.value = Value("<ua>");
    }
    normalise(e.value);
  }
}

// The payload is encoded in the standard alphabet with padding, whatever the JSON holds, including
// text after its closing brace.
std::string vmessJSON(const std::string& json) { return "vmess://" + encode(json, false, true); }

// The name labels failures. The entries in yaml must stand in the order of the links, and a link
// that is to be dropped has no entry there.
struct Case {
  const char* name;
  std::string body;
  std::string yaml;  // the `proxies:` list the body stands for
};

// Builds the table at run time because several bodies are encoded first. Some rows expect fewer or
// more entries than links: a socks5h link without a port disappears, as does a vless link with a
// non-numeric ed, while the same fault in VMess JSON keeps the entry and leaves ed in its path.
// One mierus link becomes two entries, pairing ports with protocols by position: 2000-2010 with
// TCP, 3000 with UDP.
std::vector<Case> cases() {
  // The password "pa:ss" contains a colon itself, so the method must be split off at the first
  // colon only.
  std::string ssUser = encode("aes-256-gcm:pa:ss", true);
  // In this form the whole "method:password@host:port" is encoded, not just the part before the @.
  std::string legacy = encode("aes-256-gcm:pa:ss@1.2.3.4:8388");
  // A "/" would end the host part of the URL, and the row would then no longer test the legacy
  // form.
  EXPECT_EQ(legacy.find_first_of("+/"), std::string::npos) << "the legacy link needs a different text";
  // Sixteen bytes, the key length that the aes-128 variant of the 2022 methods asks for.
  std::string key16 = encode("0123456789abcdef", false, true);
  // The first link has no name after a #, so its entry is expected to be called ''. Both links are
  // used again inside the wrapped base64 row.
  std::string links = "trojan://pw@t.example:443?sni=s.example&type=ws&path=/tw&allowInsecure=1\n"
                      "ss://" + ssUser + "@1.2.3.4:8388#A\n";
  // Repeated names get a counter: three links called A become A, A-01 and A-02. The counter goes
  // by the name in the link, so a link that is really called A-01 keeps that name, and two entries
  // may end up sharing it. A dropped link still uses up its number: in the vless row the second r
  // has no port and disappears, so the trojan link called r after it becomes r-02.
  return {
      {"both ss forms", "ss://" + ssUser + "@1.2.3.4:8388#A\nss://" + legacy + "#B",
       "- {name: A, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: 'pa:ss', udp: true}\n"
       "- {name: B, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: 'pa:ss', udp: true}"},
      {"ss with a password, plugins and uot",
       "ss://aes-128-gcm:pw@h.example:1?plugin=obfs-local&uot=1#p0\n"
       "ss://aes-128-gcm:pw@h.example:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example#p1\n"
       "ss://aes-128-gcm:pw@h.example:1?plugin=v2ray-plugin%3Bobfs%3Dwebsocket%3Btls#p2",
       "- {name: p0, type: ss, server: h.example, port: 1, cipher: aes-128-gcm, password: pw, udp: true,"
       "   udp-over-tcp: true}\n"
       "- {name: p1, type: ss, server: h.example, port: 1, cipher: aes-128-gcm, password: pw, udp: true,"
       "   plugin: obfs, plugin-opts: {mode: http, host: cdn.example}}\n"
       "- {name: p2, type: ss, server: h.example, port: 1, cipher: aes-128-gcm, password: pw, udp: true,"
       "   plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: '', path: '', tls: true}}"},
      {"ss 2022 key check",
       "ss://" + encode("2022-blake3-aes-128-gcm:" + key16, true) + "@h.example:2#good\n" +
           "ss://" + encode("2022-blake3-aes-128-gcm:c2hvcnQ=", true) + "@h.example:2#short",
       "- {name: good, type: ss, server: h.example, port: 2, cipher: 2022-blake3-aes-128-gcm, password: '" +
           key16 + "', udp: true}\n"
           "- {name: short, type: ss, server: h.example, port: 2, cipher: 2022-blake3-aes-128-gcm,"
           "   password: c2hvcnQ=, udp: true}"},
      {"names A, A-01, A-02 and a second A-01; empty trojan names",
       "trojan://p@a.example:1#A\ntrojan://p@a.example:1#A\ntrojan://p@a.example:1#A\n"
       "trojan://p@a.example:1#A-01\ntrojan://p@b.example:2\ntrojan://p@b.example:2",
       "- {name: A, type: trojan, server: a.example, port: 1, password: p, udp: true, skip-cert-verify: false,"
       "   client-fingerprint: chrome}\n"
       "- {name: A-01, type: trojan, server: a.example, port: 1, password: p, udp: true, skip-cert-verify: false,"
       "   client-fingerprint: chrome}\n"
       "- {name: A-02, type: trojan, server: a.example, port: 1, password: p, udp: true, skip-cert-verify: false,"
       "   client-fingerprint: chrome}\n"
       "- {name: A-01, type: trojan, server: a.example, port: 1, password: p, udp: true, skip-cert-verify: false,"
       "   client-fingerprint: chrome}\n"
       "- {name: '', type: trojan, server: b.example, port: 2, password: p, udp: true, skip-cert-verify: false,"
       "   client-fingerprint: chrome}\n"
       "- {name: '-01', type: trojan, server: b.example, port: 2, password: p, udp: true,"
       "   skip-cert-verify: false, client-fingerprint: chrome}"},
      {"wrapped base64 with CRLF, trailing spaces and a leading space",
       [&] {
         // The added third link starts with a space and has no entry in the expected list, so a
         // leading space must make a line unusable, while blanks at the end of a line are ignored.
         std::string b = encode(links + " trojan://skip@x.example:1#lead\r\n", false, true);
         std::string wrapped;
         // Cuts the text into lines of 76 characters. substr stops at the end of the string, so
         // the last line may be shorter, and the decoder has to skip each CRLF in between.
         for (size_t i = 0; i < b.size(); i += 76) wrapped += b.substr(i, 76) + "\r\n";
         return wrapped;
       }(),
       "- {name: '', type: trojan, server: t.example, port: 443, password: pw, udp: true, skip-cert-verify: true,"
       "   sni: s.example, network: ws, ws-opts: {path: /tw, headers: {User-Agent: <ua>}},"
       "   client-fingerprint: chrome}\n"
       "- {name: A, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: 'pa:ss', udp: true}"},
      {"plain list, CRLF and trailing spaces", "ss://" + ssUser + "@1.2.3.4:8388#A  \r\n\r\n   \n",
       "- {name: A, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: 'pa:ss', udp: true}"},
      {"URL forms: IPv6, raw and escaped UTF-8 names, a stray percent, user without password",
       "trojan://p@[2001:db8::1]:443#v6\ntrojan://p@a.example:1#\xe9\xa6\x99\xe6\xb8\xaf 01\n"
       "trojan://p%40q@a.example:1?sni=%zz&alpn=h2#%E9%A6%99|2\ntuic://only@t.example:1#100%",
       "- {name: v6, type: trojan, server: '2001:db8::1', port: 443, password: p, udp: true,"
       "   skip-cert-verify: false, client-fingerprint: chrome}\n"
       "- {name: \"\\u9999\\u6e2f 01\", type: trojan, server: a.example, port: 1, password: p, udp: true,"
       "   skip-cert-verify: false, client-fingerprint: chrome}\n"
       "- {name: \"\\u9999|2\", type: trojan, server: a.example, port: 1, password: p@q, udp: true,"
       "   skip-cert-verify: false, sni: '%zz', alpn: [h2], client-fingerprint: chrome}\n"
       "- {name: 100%, type: tuic, server: t.example, port: 1, udp: true, token: only}"},
      {"ssr",
       "ssr://" + encode("s.example:8080:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + encode("pass", true) +
                         "/?remarks=" + encode("R1", true) + "&obfsparam=" + encode("o.example", true)),
       "- {name: R1, type: ssr, server: s.example, port: 8080, cipher: aes-256-cfb, password: pass,"
       "   obfs: tls1.2_ticket_auth, protocol: auth_aes128_md5, udp: true, obfs-param: o.example}"},
      {"http and socks credentials",
       "socks://" + encode("user:pass") + "@s.example:1080#s\nhttp://YWJj@h.example:3128#h\n"
       "https://u:p@h.example:443\nsocks5h://noport.example#gone",
       "- {name: s, type: socks5, server: s.example, port: 1080, username: user, password: pass,"
       "   skip-cert-verify: false}\n"
       "- {name: h, type: http, server: h.example, port: 3128, username: abc, password: '', skip-cert-verify: false}\n"
       "- {name: 'h.example:443', type: http, server: h.example, port: 443, username: u, password: p,"
       "   skip-cert-verify: false, tls: true}"},
      {"tuic, hysteria, hy2 without port, anytls",
       "tuic://uu:pp@t.example:443?congestion_control=bbr&alpn=h3,h2&disable_sni=1#t\n"
       "tuic://tok@t.example:443#t2\n"
       "hysteria://h.example:443?peer=p.example&auth=a&upmbps=10&down=20&insecure=true#hy\n"
       "hy2://secret@h.example?sni=s.example#h2\n"
       "anytls://pw@a.example:8443?insecure=1",
       "- {name: t, type: tuic, server: t.example, port: 443, udp: true, uuid: uu, password: pp,"
       "   congestion-controller: bbr, alpn: [h3, h2], disable-sni: true}\n"
       "- {name: t2, type: tuic, server: t.example, port: 443, udp: true, token: tok}\n"
       "- {name: hy, type: hysteria, server: h.example, port: 443, sni: p.example, obfs: '', auth_str: a,"
       "   protocol: '', up: '10', down: '20', skip-cert-verify: true}\n"
       "- {name: h2, type: hysteria2, server: h.example, port: 443, obfs: '', obfs-password: '', sni: s.example,"
       "   skip-cert-verify: false, password: secret, fingerprint: '', down: '', up: ''}\n"
       "- {name: 'a.example:8443', type: anytls, server: a.example, port: 8443, username: pw, password: pw,"
       "   sni: '', fingerprint: '', skip-cert-verify: true, udp: true}"},
      {"mierus ports",
       "mierus://u:p@m.example?port=2000-2010&port=3000&protocol=TCP&protocol=UDP&multiplexing=MULTIPLEXING_LOW"
       "#base",
       "- {name: 'base:2000-2010/TCP', type: mieru, server: m.example, transport: TCP, udp: true, username: u,"
       "   password: p, port-range: 2000-2010, multiplexing: MULTIPLEXING_LOW}\n"
       "- {name: 'base:3000/UDP', type: mieru, server: m.example, transport: UDP, udp: true, username: u,"
       "   password: p, port: 3000, multiplexing: MULTIPLEXING_LOW}"},
      {"vmess JSON ws with ed, tcp with http header, http as h2, bad ed kept",
       vmessJSON(R"({"ps":"w","add":"v.example","port":443,"id":"id-1","aid":0,"net":"ws",)"
                 R"("path":"/ws?ed=2048","host":"cdn.example","tls":"tls","sni":"s.example"} trailing)") +
           "\n" +
           vmessJSON(R"({"ps":"t","add":"v.example","port":"80","id":"id-2","net":"tcp","type":"http",)"
                     R"("path":"/p","host":"h.example","scy":"aes-128-gcm"})") +
           "\n" + vmessJSON(R"({"ps":"h","add":"v.example","port":8443,"id":"id-3","net":"http"})") + "\n" +
           vmessJSON(R"({"ps":"bad","add":"v.example","port":1,"id":"id-4","net":"ws","path":"/x?ed=abc"})") +
           "\n" + vmessJSON(R"({"ps":7,"add":"v.example"})"),
       "- {name: w, type: vmess, server: v.example, port: 443, uuid: id-1, alterId: 0, udp: true, xudp: true,"
       "   tls: true, skip-cert-verify: false, cipher: auto, servername: s.example, network: ws,"
       "   ws-opts: {path: /ws, headers: {Host: cdn.example}, max-early-data: 2048,"
       "             early-data-header-name: Sec-WebSocket-Protocol}}\n"
       "- {name: t, type: vmess, server: v.example, port: 80, uuid: id-2, alterId: 0, udp: true, xudp: true,"
       "   tls: false, skip-cert-verify: false, cipher: aes-128-gcm, network: http,"
       "   http-opts: {path: [/p], headers: {Host: [h.example]}}}\n"
       "- {name: h, type: vmess, server: v.example, port: 8443, uuid: id-3, alterId: 0, udp: true, xudp: true,"
       "   tls: false, skip-cert-verify: false, cipher: auto, network: h2, h2-opts: {path: /}}\n"
       "- {name: bad, type: vmess, server: v.example, port: 1, uuid: id-4, alterId: 0, udp: true, xudp: true,"
       "   tls: false, skip-cert-verify: false, cipher: auto, network: ws,"
       "   ws-opts: {path: '/x?ed=abc', headers: {}}}"},
      {"vmess URL form",
       "vmess://u1@v.example:443?type=grpc&serviceName=svc&security=tls#g\n"
       "vmess://u2@v.example:443?encryption=none&packetEncoding=none#n",
       "- {name: g, type: vmess, server: v.example, port: 443, uuid: u1, udp: true, tls: true,"
       "   client-fingerprint: chrome, xudp: true, network: grpc, grpc-opts: {grpc-service-name: svc},"
       "   alterId: 0, cipher: auto}\n"
       "- {name: n, type: vmess, server: v.example, port: 443, uuid: u2, udp: true, network: tcp,"
       "   alterId: 0, cipher: none}"},
      {"vless REALITY without fp, ws, xhttp extra, base64 host, bad links",
       "vless://u1@r.example:443?security=reality&pbk=PK&sni=s.example&flow=XTLS-RPRX-VISION#r\n"
       "vless://u2@w.example:443?type=ws&path=/w&host=h.example&ed=2048&packetEncoding=packet#w\n"
       "vless://u3@x.example:443?type=xhttp&mode=auto&extra=" +
           std::string("%7B%22xmux%22%3A%7B%22maxConnections%22%3A4%2C%22hKeepAlivePeriod%22%3A30.7%7D%2C"
                       "%22noGRPCHeader%22%3Atrue%2C%22uplinkChunkSize%22%3A1024.9%2C%22downloadSettings%22%3A"
                       "%7B%22address%22%3A%22d.example%22%2C%22port%22%3A443%2C%22security%22%3A%22TLS%22%2C"
                       "%22tlsSettings%22%3A%7B%22serverName%22%3A%22sn%22%2C%22alpn%22%3A%5B1%2C%22h2%22%5D%7D"
                       "%7D%7D#x\n") +
           "vless://u4@" + encode("b.example:8443") + "?encryption=none#b64\n"
           "vless://u5@e.example:443?type=ws&ed=abc#bad\n"
           "vless://u6@e.example?type=ws#r\n"
           "trojan://p@a.example:1#r",
       "- {name: r, type: vless, server: r.example, port: 443, uuid: u1, udp: true, tls: true,"
       "   client-fingerprint: chrome, servername: s.example, reality-opts: {public-key: PK, short-id: ''},"
       "   xudp: true, network: tcp, flow: xtls-rprx-vision}\n"
       "- {name: w, type: vless, server: w.example, port: 443, uuid: u2, udp: true, packet-addr: true,"
       "   network: ws, ws-opts: {path: /w, headers: {User-Agent: <ua>, Host: h.example}, max-early-data: 2048,"
       "                          early-data-header-name: Sec-WebSocket-Protocol}}\n"
       "- {name: x, type: vless, server: x.example, port: 443, uuid: u3, udp: true, xudp: true, network: xhttp,"
       "   xhttp-opts: {mode: auto, no-grpc-header: true, uplink-chunk-size: 1024,"
       "                reuse-settings: {max-connections: '4', h-keep-alive-period: 30},"
       "                download-settings: {server: d.example, port: 443, tls: true, servername: sn,"
       "                                    alpn: [h2]}}}\n"
       "- {name: b64, type: vless, server: b.example, port: 8443, uuid: u4, udp: true, xudp: true,"
       "   network: tcp, encryption: none}\n"
       "- {name: r-02, type: trojan, server: a.example, port: 1, password: p, udp: true,"
       "   skip-cert-verify: false, client-fingerprint: chrome}"},
  };
}

TEST(ConvertsV2Ray, EntriesReadAsTheirYamlTwins) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto got = ConvertsV2Ray(c.body);
    // An ASSERT ends the whole test, so the cases after a failing one are not run; the EXPECTs
    // further down let the loop go on.
    ASSERT_TRUE(got) << got.error().Text();
    auto want = structure::FromYAML(YAML::Load(c.yaml));
    ASSERT_TRUE(want);
    const auto& list = want->AsList();
    // Keeps the indexing below in range, and catches links that were dropped or kept against the
    // expectation.
    ASSERT_EQ(got->size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(i);
      // A copy, because normalise overwrites the random user agent.
      Value entry = (*got)[i];
      normalise(entry);
      // Compared apart from the decoded values, because a misspelt or surplus key would be ignored
      // by the decoder and both sides would still look equal.
      EXPECT_EQ(shape(entry), shape(list[i]));
      // Covers what the shape leaves out: the values themselves and the contents of lists.
      EXPECT_TRUE(decode(entry) == decode(list[i])) << YAML::Dump(structure::ToYAML(entry));
    }
  }
}

// The kinds the consumers rely on: texts for ports, except mieru's integers and what VMess JSON holds.
TEST(ConvertsV2Ray, ValueKinds) {
  // The checks below go by position: 0 is trojan, 1 mieru, 2 a VMess link with a numeric port, 3 a
  // VMess link with a text port, and 4 vless with xhttp options.
  auto got = ConvertsV2Ray("trojan://p@a.example:1\nmierus://u:p@m.example?port=3000&protocol=TCP\n" +
                           vmessJSON(R"({"ps":"v","add":"v.example","port":443,"id":"x"})") + "\n" +
                           vmessJSON(R"({"ps":"s","port":"443"})") +
                           "\nvless://u@x.example:1?type=xhttp&extra=%7B%22xmux%22%3A%7B%22maxConnections%22%3A4%7D%7D");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  const Value* reuse = (*got)[4].Find("xhttp-opts")->Find("reuse-settings");
  ASSERT_NE(reuse, nullptr);
  // The number 4 in the link's JSON has to arrive as text.
  EXPECT_EQ(*reuse->Find("max-connections"), Value("4"));
  EXPECT_EQ((*got)[0].Find("port")->kind(), Value::Kind::String);
  EXPECT_EQ((*got)[1].Find("port")->kind(), Value::Kind::Int);
  // Numbers in VMess JSON are held as floats, even a whole one such as 443.
  EXPECT_EQ((*got)[2].Find("port")->kind(), Value::Kind::Float);
  // This link has no "aid", so the value is the converter's own default, which is an integer.
  EXPECT_EQ((*got)[2].Find("alterId")->kind(), Value::Kind::Int);
  EXPECT_EQ((*got)[3].Find("port")->kind(), Value::Kind::String);
  // The JSON has no "add", yet the server key must be present with a null value: Find has to
  // return a pointer that can be followed.
  EXPECT_TRUE((*got)[3].Find("server")->IsNull());
  EXPECT_EQ((*got)[0].Find("skip-cert-verify")->kind(), Value::Kind::Bool);
}

TEST(ConvertsV2Ray, NothingConvertibleIsFormatInvalid) {
  // An empty body, a YAML config, an indented link beside an unknown scheme, an encoded list whose
  // only link lacks a port, and a VMess payload that cannot be read. Each leaves no entry at all,
  // which must be an error and not an empty list.
  for (std::string body : {std::string(), std::string("proxies: []\n"), std::string(" ss://x@h:1\nfoo://a@b:1\n"),
                           encode("vless://u@h.example?type=ws\n"), std::string("vmess://!!!\n")}) {
    auto got = ConvertsV2Ray(body);
    ASSERT_FALSE(got) << body;
    // The exact text is compared, so rewording the message breaks this test.
    EXPECT_EQ(got.error().Text(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(Base64, VariantsAndLengths) {
  // The fields ok and out are independent: a failed decode still hands back the groups before the
  // fault. Padded "YWJjZA==" read as RawStd gives "abc" from its first group, then stops in the
  // second, where "=" is not allowed, and reports false.
  struct tc {
    std::string in;
    Base64 variant;
    bool ok;
    std::string out;
  } cases[] = {
      {"YWJjZA", Base64::RawStd, true, "abcd"},
      {"YWJjZA==", Base64::Std, true, "abcd"},
      {"YWJjZA==", Base64::RawStd, false, "abc"},
      {"YWJjZA", Base64::Std, false, "abc"},  // truncated final group: the groups before it
      {"YW\r\nJj\nZA==\r\n", Base64::Std, true, "abcd"},
      {"YWJjZA=", Base64::Std, false, "abc"},
      {"YWJjZ===", Base64::Std, false, "abc"},
      {"YWJj=ZA=", Base64::Std, false, "abc"},
      {"-_-_", Base64::RawURL, true, "\xfb\xff\xbf"},
      {"-_-_", Base64::RawStd, false, ""},
      {"+/+/YQ", Base64::RawStd, true, "\xfb\xff\xbf" "a"},
      {"YWJjZ", Base64::RawStd, false, "abc"},
      {"YWJj ZA", Base64::RawStd, false, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = DecodeBase64(c.in, c.variant);
    EXPECT_EQ(d.ok, c.ok);
    // Checked for failures too, so callers may count on the partial output.
    EXPECT_EQ(d.bytes, c.out);
  }
  // By length: 2 characters decode only unpadded, 3 ending in "=" fail, 4 try padded standard then URL-safe.
  EXPECT_EQ(TryDecodeBase64("YQ").value_or("?"), "a");
  // Three characters with one "=" are neither a valid unpadded text nor a full padded group.
  EXPECT_EQ(TryDecodeBase64("YQ=").error().Text(), "invalid base64-encoded string");
  EXPECT_EQ(TryDecodeBase64("YQ==").value_or("?"), "a");
  // The standard alphabet has neither "-" nor "_", so the first try fails and the URL-safe one
  // yields the three bytes.
  EXPECT_EQ(TryDecodeBase64("-_-_").value_or("?"), "\xfb\xff\xbf");
  // A colon belongs to no base64 alphabet, so plain "user:password" text is refused and can be
  // told apart from an encoded pair.
  EXPECT_FALSE(tryDecodeBase64("a:b"));
  EXPECT_EQ(tryDecodeBase64("YQ==").value_or("?"), "a");
  // Only the two characters that differ between the alphabets are swapped.
  EXPECT_EQ(urlSafe("a+b/c"), "a-b_c");
}

// Works as a round trip: the encoder's output must match the table, and the exact decoder must
// take that output back without loss. The rows cover inputs that leave no, one or two bytes over,
// with and without padding, and bytes that use the last two characters of each alphabet.
TEST(Base64, EncodesEachVariantAndExactRefusesWhatLenientTakes) {
  struct tc {
    std::string bytes;
    Base64 variant;
    std::string text;
  } cases[] = {
      {"", Base64::Std, ""},
      {"a", Base64::Std, "YQ=="},
      {"ab", Base64::Std, "YWI="},
      {"abc", Base64::Std, "YWJj"},
      {"a", Base64::RawStd, "YQ"},
      {"\xfb\xff\xbf" "a", Base64::RawStd, "+/+/YQ"},
      {"\xfb\xff\xbf" "ab", Base64::URL, "-_-_YWI="},
      {"\xfb\xff\xbf" "ab", Base64::RawURL, "-_-_YWI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.bytes, c.variant), c.text);
    EXPECT_EQ(DecodeBase64(c.text, c.variant, Base64Check::Exact).bytes, c.bytes);
    EXPECT_TRUE(DecodeBase64(c.text, c.variant, Base64Check::Exact).ok);
  }
  // Unused trailing bits and line breaks: taken by Lenient, refused by Exact.
  for (std::string_view text : {"YWJ", "YR", "YW\nJj"}) {
    SCOPED_TRACE(text);
    // In "YR" the last character has the index 17, or 010001. Two of its bits complete the byte
    // "a" and the other four should be zero but are 0001; the exact form is "YQ". In "YWJ" the two
    // spare bits are 01 in the same way, where "YWI" would be exact.
    EXPECT_TRUE(DecodeBase64(text, Base64::RawStd).ok);
    EXPECT_FALSE(DecodeBase64(text, Base64::RawStd, Base64Check::Exact).ok);
  }
}

TEST(ShadowsocksCipher, MethodsAnd2022Keys) {
  // Padded standard base64 of 16 and of 32 raw bytes, the two key sizes used below.
  std::string k16 = encode("0123456789abcdef", false, true), k32 = encode(std::string(32, 'k'), false, true);
  EXPECT_TRUE(ShadowsocksCipherAccepted("chacha20-ietf-poly1305", "anything"));
  // Outside the 2022 methods the password is not checked for form, and here it may even be empty.
  EXPECT_TRUE(ShadowsocksCipherAccepted("none", ""));
  // Method names are matched with their case, so the upper-case spelling is unknown.
  EXPECT_FALSE(ShadowsocksCipherAccepted("AES-128-GCM", "x"));
  EXPECT_FALSE(ShadowsocksCipherAccepted("", "x"));
  EXPECT_TRUE(ShadowsocksCipherAccepted("2022-blake3-aes-128-gcm", k16));
  // A well-formed key is not enough: its decoded length must fit the method, and 32 bytes are too
  // long for aes-128.
  EXPECT_FALSE(ShadowsocksCipherAccepted("2022-blake3-aes-128-gcm", k32));
  // Several keys may be joined with colons, and each of them has to fit.
  EXPECT_TRUE(ShadowsocksCipherAccepted("2022-blake3-aes-256-gcm", k32 + ":" + k32));
  // The trailing colon leaves an empty last key, which fails the length check.
  EXPECT_FALSE(ShadowsocksCipherAccepted("2022-blake3-aes-256-gcm", k32 + ":"));
  // The 2022 methods want an encoded key, so an ordinary password is refused.
  EXPECT_FALSE(ShadowsocksCipherAccepted("2022-blake3-chacha20-poly1305", "plain password"));
}

TEST(Tables, FormsOfHostsAndUserAgents) {
  // The hosts are random, so one draw would prove little; 50 draws make a rare malformed one more
  // likely to show.
  for (int i = 0; i < 50; ++i) {
    std::string h = RandHost();
    // Comes first and stops the test, because the fixed positions and the cut at 17 below need a
    // string of this length.
    ASSERT_GE(h.size(), 17u + 10);
    EXPECT_EQ(h.substr(3, 3), "---");
    EXPECT_EQ(h[8], '-');
    std::string label = h.substr(0, 17);
    // The first 17 characters may hold only lower-case letters, digits and hyphens, hyphens being
    // needed for the separators at positions 3 to 5 and 8.
    EXPECT_TRUE(std::all_of(label.begin(), label.end(), [](char c) {
      return c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    })) << h;
    // Everything after the label must be a table entry as a whole. The view points into h, which
    // lives until the end of this round.
    std::string_view suffix = std::string_view(h).substr(17);
    EXPECT_NE(std::find(kHostSuffixTable.begin(), kHostSuffixTable.end(), suffix), kHostSuffixTable.end()) << h;
  }
  for (auto ua : kUserAgentTable) {
    // The checks on start, middle and length would catch a table entry that was cut short or run
    // together with its neighbour.
    EXPECT_TRUE(ua.starts_with("Mozilla/5.0 (")) << ua;
    EXPECT_NE(ua.find("(KHTML, like Gecko)"), std::string_view::npos) << ua;
    EXPECT_NE(ua.find("Chrome/"), std::string_view::npos) << ua;
    EXPECT_GE(ua.size(), 93u);
    EXPECT_LE(ua.size(), 164u);
  }
  // A minimal header holder with just the Get and Set that SetUserAgent works through. Get answers
  // "" for a missing key, the same as for an empty value.
  struct fake {
    std::map<std::string, std::string> m;
    std::string Get(const std::string& k) const { return m.count(k) ? m.at(k) : ""; }
    void Set(const std::string& k, std::string v) { m[k] = std::move(v); }
  } h{{{"User-Agent", "mine"}}}, empty;
  SetUserAgent(h);
  SetUserAgent(empty);
  // A user agent that is already there is kept; only the empty holder receives one from the table.
  EXPECT_EQ(h.m["User-Agent"], "mine");
  EXPECT_TRUE(empty.m["User-Agent"].starts_with("Mozilla/5.0 ("));
}

// Published log events of skipped links: the reason and the scheme, nothing of the link's secrets.
TEST(ConvertsV2Ray, FailingVLinksLeaveNoSecretInTheLog) {
  // The subscription has to exist before the conversion, since the events are published while it
  // runs.
  auto sub = log::Subscribe();
  const std::string uuid = "1f3c9a2e-5b7d-4e8f-9a0b-c1d2e3f4a5b6";
  // Each link fails in its own way: n1 and n3 lack a port, n2 and n4 carry an early data size that
  // is not a number. Between them they place private text in the user, host, path and query, with
  // a host name, an IPv4 and an IPv6 address.
  std::string body = "vless://" + uuid + "@secret-host.example?type=ws&path=/hidden-path&sni=sni-secret#n1\n" +
                     "vless://" + uuid + "@10.20.30.40:443?type=ws&ed=hidden-ed&host=qhost-secret#n2\n" +
                     "vmess://" + uuid + "@[2001:db8::7]?security=tls&pbk=query-secret#n3\n" +
                     "vmess://" + uuid + "@secret-host.example:443?type=httpupgrade&ed=x9secret#n4\n";
  // All four links are dropped, so the conversion as a whole fails as well.
  EXPECT_FALSE(ConvertsV2Ray(body));
  std::vector<std::string> lines;
  // Events may reach the subscriber after the conversion has returned, so this polls for up to 200
  // * 5ms, about a second, and stops once four lines are there.
  for (int i = 0; i < 200 && lines.size() < 4; ++i) {
    while (auto e = sub->TryRecv()) lines.push_back(e->Payload);
    if (lines.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  log::UnSubscribe(sub);
  // The four reasons differ only by fault and scheme. The rest of each link is replaced by ***,
  // and even the rejected number is left out of the message.
  std::vector<std::string> want = {
      "error:url.Port() is empty line:vless://***",
      "error:bad WebSocket max early data size: strconv.Atoi: invalid syntax line:vless://***",
      "error:url.Port() is empty line:vmess://***",
      "error:bad WebSocket max early data size: strconv.Atoi: invalid syntax line:vmess://***",
  };
  // Host redaction still runs over what is left: compare with what it makes of the expected lines.
  for (const auto& w : want) {
    // Looks for the line anywhere in the list, so neither the order of events nor an unrelated log
    // line matters.
    EXPECT_NE(std::find(lines.begin(), lines.end(), log::RedactHosts(w)), lines.end()) << w;
  }
  // Goes over all collected lines, not just the four expected ones, so another message that quotes
  // a link fails the test too.
  for (const auto& l : lines) {
    // The first eight and last twelve characters of the UUID are searched for separately, so a log
    // that shortens it instead of hiding it is caught as well. The other fragments stand for the
    // hosts, paths and query values of the links above.
    for (std::string secret : {uuid.substr(0, 8), uuid.substr(24), std::string("secret"), std::string("hidden"),
                               std::string("10.20"), std::string("2001:db8"), std::string("x9")}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace korvel::convert
