// The pure parts of the remote lookups: the DNS TXT codec and record pick, the configuration document with its
// envelopes, the update manifest and version order, and install links.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUrl>

#include <boost/json.hpp>

#include "app/account/session/service_config_checks.h"
#include "app/profiles/remote/deep_links.h"
#include "app/profiles/remote/dns_txt.h"
#include "app/profiles/remote/service_config_reader.h"
#include "app/profiles/remote/update_check.h"

namespace tarvolen::profiles {
namespace {

namespace json = boost::json;
using Bytes = std::vector<std::uint8_t>;

std::string base64(const std::string& in) { return QByteArray::fromStdString(in).toBase64().toStdString(); }

// A response to the query with `id`, with `answers` as raw records after one question for "a.test".
Bytes response(std::uint16_t id, std::uint8_t flags2, const std::vector<Bytes>& answers, std::uint8_t flags1 = 0x81) {
  // The header is 12 bytes: id, two flag bytes, then four 16-bit counts. In flags1, 0x80 marks a
  // response and 0x02 a truncated one, so 0x81 is a plain answer, 0x83 a truncated one and 0x01 a
  // query. The low four bits of flags2 are the result code, where 3 means the name does not exist.
  // The high byte of the answer count is fixed at 0, which limits a test to 255 answers.
  Bytes b{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), flags1, flags2, 0, 1, 0,
          static_cast<std::uint8_t>(answers.size()), 0, 0, 0, 0};
  // Lengths precede the labels, 0 ends the name, then type 16 (TXT) and class 1 (IN). The name
  // starts at offset 12, the place that the pointer in record() refers to.
  const Bytes q{1, 'a', 4, 't', 'e', 's', 't', 0, 0, 16, 0, 1};
  b.insert(b.end(), q.begin(), q.end());
  for (const auto& a : answers) b.insert(b.end(), a.begin(), a.end());
  return b;
}

// A record named by the pointer 0xC0 0x0C.
Bytes record(std::uint16_t type, const std::vector<std::string>& strings, std::uint16_t cls = 1) {
  // TXT data is a run of character-strings, each led by one length byte, so a string here may have
  // at most 255 bytes. No strings at all gives data of length 0.
  Bytes rdata;
  for (const auto& s : strings) {
    rdata.push_back(static_cast<std::uint8_t>(s.size()));
    rdata.insert(rdata.end(), s.begin(), s.end());
  }
  // The fixed part is 12 bytes: pointer, type, class, a four-byte lifetime of 60 and the data
  // length. The cut in the parse test counts on this size.
  Bytes r{0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(cls >> 8), static_cast<std::uint8_t>(cls), 0, 0, 0, 60,
          static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())};
  r.insert(r.end(), rdata.begin(), rdata.end());
  return r;
}

TEST(DnsTxtCodec, QueriesAreBuiltByteExactOrRefused) {
  // The name goes out in lower case and its one trailing dot is dropped, as the expected bytes
  // show.
  auto q = buildTxtQuery("Config.Example.COM.", 0xBEEF);
  ASSERT_TRUE(q);
  const Bytes expected{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 6, 'c', 'o', 'n', 'f', 'i', 'g', 7, 'e', 'x',
                       'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 16, 0, 1};
  EXPECT_EQ(*q, expected);

  // A DNS label holds at most 63 bytes, because the top two bits of its length byte are reserved
  // for pointers.
  const std::string label63(63, 'a'), label64(64, 'a');
  // Four labels of 63 and their dots: 255; one label of 61 in place of the last makes 253.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(buildTxtQuery(label63 + ".test", 1));
  // The final dot does not count towards the 253 characters. Below, the same name with one more
  // letter is 254 long and refused.
  EXPECT_TRUE(buildTxtQuery(name253 + ".", 1));
  for (const std::string& bad : std::vector<std::string>{"a.test..", "a_b.test", label64 + ".test", name253 + "x",
                                                         "-a.test", "a-.test", "https://a.test", "", "."}) {
    auto r = buildTxtQuery(bad, 1);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid DNS TXT query") << bad;
  }
  // An id must fit in 16 bits. 65536 would silently become 0 if it were narrowed, so values
  // outside 0 to 65535 are refused.
  EXPECT_FALSE(buildTxtQuery("a.test", 65536));
  EXPECT_FALSE(buildTxtQuery("a.test", -1));
}

TEST(DnsTxtCodec, ResponsesAreParsedOrFailWithTheirText) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> records;
    std::string error;
  };
  // The record has 14 bytes: 12 fixed, one length byte and "x". Taking 13 away leaves just 0xC0.
  Bytes cut = response(7, 0, {record(16, {"x"})});
  cut.resize(cut.size() - 13);  // the answer's name pointer loses its second byte
  // The last four bytes are the length byte 3 and "abc", so size() - 4 addresses the length. Set
  // to 9, it claims more than the three bytes that remain.
  Bytes segment = response(7, 0, {record(16, {"abc"})});
  segment[segment.size() - 4] = 9;  // a character-string longer than its RDATA
  // Answers of another type or class are skipped: the CNAME adds nothing, nor does the TXT record
  // of class 3. A TXT record without strings still yields "", so it is not confused with no
  // record. "Short" is one byte under the header size. In "BadLabelByte", offset 12 is the first
  // length byte of the question, and 0x40 sets a bit pattern that is neither a plain length nor a
  // pointer.
  const std::vector<Case> cases{
      {"CnameThenTxt", response(7, 0, {record(5, {"alias"}), record(16, {"ab", "cd"})}), {"abcd"}, ""},
      {"JoinedStrings", response(7, 0, {record(16, {"ab", "cd"})}), {"abcd"}, ""},
      {"EmptyRecordKept", response(7, 0, {record(16, {}), record(16, {"x"}, 3)}), {""}, ""},
      {"TruncatedFlagStillParsed", response(7, 0, {record(16, {"t"})}, 0x83), {"t"}, ""},
      {"NameError", response(7, 3, {}), {}, "DNS TXT query failed"},
      {"NotAResponse", response(7, 0, {}, 0x01), {}, "DNS TXT query failed"},
      {"OtherId", response(8, 0, {}), {}, "DNS response ID mismatch"},
      {"Short", Bytes(11, 0), {}, "DNS response is too short"},
      {"CutPointer", cut, {}, "Truncated DNS response"},
      {"LongSegment", segment, {}, "Invalid DNS TXT segment"},
      {"BadLabelByte", [] { Bytes b = response(7, 0, {record(16, {"x"})}); b[12] = 0x40; return b; }(), {},
       "Invalid DNS name"},
      {"BadUtf8", response(7, 0, {record(16, {"\xC3"})}), {}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseTxtResponse(c.bytes, 7);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.records);
    } else {
      ASSERT_FALSE(got);
      // "*" accepts any error text, for the case where only the failure matters.
      if (c.error != "*") {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

TEST(DnsTxtCodec, TheConfigTextIsPickedFromTheRecords) {
  const std::string doc = R"({"hosts":["https://p.test"]})";
  const std::string b64 = base64(doc);
  // The document has 28 bytes, so its Base64 has 40 characters, cut into 21 and 19. Neither is a
  // multiple of four, so the halves must be joined before decoding.
  const std::string half1 = b64.substr(0, b64.size() / 2 + 1), half2 = b64.substr(b64.size() / 2 + 1);
  struct Case {
    std::vector<std::string> records;
    std::string answer;
  };
  // Records that are no config, such as the SPF text, are passed over, and surrounding blanks are
  // trimmed. Base64 that decodes to valid JSON is still refused when the value is an array instead
  // of an object.
  const std::vector<Case> cases{
      {{"v=spf1 -all", "  " + doc + " "}, doc},
      {{b64}, doc},
      {{half1, half2}, doc},
      {{"{\"a\":1"}, ""},
      {{"", "  "}, ""},
      {{base64("[1,2]")}, ""},
  };
  for (const auto& c : cases) {
    auto got = selectTxtConfigText(c.records, kTxtConfigMaxBytes);
    if (c.answer.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "DNS TXT record is not a supported config");
    } else {
      ASSERT_TRUE(got) << c.records.front();
      EXPECT_EQ(*got, c.answer);
    }
  }
  // The limit is inclusive of the document's own size, so it is tried here with one byte too few.
  EXPECT_FALSE(selectTxtConfigText({doc}, doc.size() - 1));
  // Base64 of the URL-safe alphabet without padding.
  EXPECT_EQ(decodeLooseBase64("-_8"), std::string("\xFB\xFF", 2));
}

// Gives a base with recognisable values, so a test can tell a field that kept its fallback from
// one that was read or cleared.
account::ServiceConfig fallback() {
  account::ServiceConfig c = account::defaultServiceConfig();
  c.customerServiceUrl = "https://help.fallback.test";
  c.userAgent = "fallbackua";
  return c;
}

TEST(ServiceConfigDocument, EnvelopesAreUndoneUpToFourDeep) {
  const std::string doc = R"({"hosts":["https://p.test/"],"Authentication":"Svc"})";
  std::string wrapped = doc;
  // Applied in this order, the first wrapper ends up innermost and the one with the byte-order
  // mark outermost, so decoding meets them in reverse.
  const std::vector<std::function<std::string(const std::string&)>> wraps{
      [](const std::string& t) { return json::serialize(json::object{{"data", t}}); },
      [](const std::string& t) { return json::serialize(json::value(t)); },
      [](const std::string& t) { return base64(t); },
      [](const std::string& t) { return "\xEF\xBB\xBF  " + json::serialize(json::object{{"data", t}}) + "\n"; },
  };
  // Each is one wrapping: a "data" text, a JSON string, Base64, a "data" text behind a byte-order mark.
  for (const auto& w : wraps) wrapped = w(wrapped);
  auto four = decodeConfigPayload(wrapped);
  ASSERT_TRUE(four);
  EXPECT_EQ(serviceConfigFromJson(*four, fallback()).appName, "Svc");
  EXPECT_FALSE(decodeConfigPayload(base64(wrapped))) << "a fifth wrapping is one too many";
  EXPECT_TRUE(decodeConfigPayload(json::serialize(json::object{{"data", base64(doc)}}))) << "a Base64 \"data\"";
  // "data" may also hold the document itself as an object, not only as text.
  auto inner = decodeConfigPayload(json::serialize(json::object{{"data", json::parse(doc)}}));
  ASSERT_TRUE(inner);
  EXPECT_EQ(json::serialize(*inner), json::serialize(json::parse(doc)));
  // No payload, Base64 of bytes that are not UTF-8, and text that is neither JSON nor Base64 all
  // give an empty result.
  EXPECT_FALSE(decodeConfigPayload(std::nullopt));
  EXPECT_FALSE(decodeConfigPayload(base64("\xFF\xFE")));
  EXPECT_FALSE(decodeConfigPayload("not base64 !"));
}

TEST(ServiceConfigDocument, KeysAreReadOverTheFallback) {
  json::array ten;
  for (int i = 0; i < 10; ++i) ten.emplace_back("https://h" + std::to_string(i) + ".test/");
  // Without the slash this equals entry 0 once that one has lost its own, so it tests that
  // duplicates are found after normalising.
  ten[1] = "https://h0.test";
  ten[2] = "http://plain.test";
  ten[3] = "noscheme.test";
  json::object o{{"hosts", ten},
                 {"Authentication", std::string(81, 'n')},
                 {"userAgent", "bad\nagent"},
                 {"host_source", "https://web.test/"},
                 {"InviteLink", "https://invite.test"},
                 {"notice", "TRUE"},
                 {"exchange", 0},
                 {"TrafficDetails", "yes"},
                 {"OnlineTicket", " true"},
                 {"UpdateUrl", "https://ignored.test"}};
  // The flags are set against the values the document gives: exchange starts true so that 0
  // visibly turns it off, and traffic details start false so that reading "yes" as true would
  // show.
  account::ServiceConfig f = fallback();
  f.exchangeEnabled = true;
  f.trafficDetailsEnabled = false;
  // The eight entries looked at are h0, h0 again, the http one, the one without a scheme, and h4
  // to h7. h8 and h9 are valid but come too late, since the cut is made before the filtering.
  const auto c = serviceConfigFromJson(o, f);
  // Ten entries, of which the first eight are looked at: one repeat and two non-https dropped.
  EXPECT_EQ(c.apiHosts, (std::vector<std::string>{"https://h0.test", "https://h4.test", "https://h5.test",
                                                  "https://h6.test", "https://h7.test"}));
  EXPECT_EQ(c.apiBaseUrl, "https://h0.test");
  // The 81-character name is refused, and so is the user agent with a line break; each keeps the
  // fallback's value.
  EXPECT_EQ(c.appName, f.appName);
  EXPECT_EQ(c.userAgent, "fallbackua");
  EXPECT_EQ(c.webBaseUrl, "https://web.test");
  EXPECT_EQ(c.inviteLink, "https://invite.test");
  EXPECT_EQ(c.customerServiceUrl, "") << "a document without Customer clears it";
  EXPECT_TRUE(c.noticeEnabled);
  EXPECT_FALSE(c.exchangeEnabled);
  EXPECT_FALSE(c.trafficDetailsEnabled) << "\"yes\" keeps the fallback";
  EXPECT_EQ(c.onlineTicketEnabled, f.onlineTicketEnabled);
  // The document cannot redirect its own sources: the address and the domain that configurations
  // are fetched from stay as the fallback has them.
  EXPECT_EQ(c.remoteConfigUrl, f.remoteConfigUrl);
  EXPECT_EQ(c.dnsTxtDomain, f.dnsTxtDomain);

  // The base given here is a default-constructed config, not fallback(), so a refused http host
  // leaves nothing to use.
  EXPECT_FALSE(parseServiceConfigText(R"({"hosts":["http://p.test"]})", account::ServiceConfig{}, "x"))
      << "no usable API base";
  auto ok = parseServiceConfigText(R"({"hosts":["https://p.test"]})", account::ServiceConfig{}, "dns name=a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sourceLabel, "dns name=a");
}

constexpr const char* kEndpoint = "https://update.example.test";

TEST(UpdateManifest, TheReleaseIsFoundAndComparedWithTheCurrentVersion) {
  // The version in the platform entry wins over the one at the top, so the result is 2.1.0 and not
  // 9.9.9.
  auto windows = chooseRelease(
      R"({"version":"9.9.9","platforms":{"windows":{"version":"2.1.0","download_url":"https://dl.test/w.exe"}}})",
      "1.0.0", kEndpoint);
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)["tag_name"], "2.1.0");
  EXPECT_EQ((*windows)["download_url"], "https://dl.test/w.exe");
  EXPECT_EQ((*windows)["update_url"], kEndpoint);

  // "latest" serves when "version" is absent, and the leading "v" is removed. With no download
  // address in the manifest, the endpoint itself becomes the page to open.
  auto latest = chooseRelease(R"({"latest":"v3.0.0"})", "1.0.0", kEndpoint);
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["version"], "3.0.0");
  EXPECT_EQ((*latest)["download_url"], "");
  EXPECT_EQ(downloadAddress(*latest, kEndpoint), QUrl(kEndpoint));
  // The manifest's own Base64 and a bare version text are read too.
  EXPECT_TRUE(chooseRelease(base64(R"({"version":"2.0.0"})"), "1.0.0", kEndpoint));
  EXPECT_TRUE(chooseRelease("2.0.0", "1.0.0", kEndpoint));

  struct Order {
    const char* manifest;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 1.10 is above 1.9, and a missing part counts as 0. The build
  // after "+" decides between equal versions: 18 beats 17, while no build at all is not newer than
  // 17. Text after a blank in the current version is ignored, a fourth part does not make a
  // release newer, and a version with a non-numeric part is not offered.
  for (const Order& o : std::vector<Order>{{"1.4.2+18", "1.4.2+17 tcp debug", true},
                                           {"1.4.2", "1.4.2+17 tcp debug", false},
                                           {"1.4", "1.4.0", false},
                                           {"1.4.2.9", "1.4.2", false},
                                           {"2.0.beta", "1.0.0", false},
                                           {"V1.10.0", "1.9.9", true}}) {
    const std::string doc = std::string(R"({"version":")") + o.manifest + "\"}";
    EXPECT_EQ(chooseRelease(doc, o.current, kEndpoint).has_value(), o.newer) << o.manifest << " vs " << o.current;
  }
  EXPECT_EQ(compareVersions("1.4", "1.4.0"), 0);
  EXPECT_FALSE(compareVersions("2.0.beta", "1.0"));
}

TEST(UpdateManifest, NotesAndTheDownloadAddress) {
  // Only lines that start with "-" become notes. They are trimmed, and a bullet with no text is
  // dropped.
  EXPECT_EQ(releaseNoteLines(std::string("- Fix A\n-  Fix B\n-\nplain text")),
            (std::vector<std::string>{"Fix A", "Fix B"}));
  EXPECT_TRUE(releaseNoteLines(std::nullopt).empty());
  // The download address has to be https. Other schemes, plain http included, give way to the
  // update address.
  for (const char* other : {"file:///etc/passwd", "http://dl.test/x.exe", "javascript:alert(1)"}) {
    json::object release{{"download_url", other}, {"update_url", kEndpoint}};
    EXPECT_EQ(downloadAddress(release, kEndpoint), QUrl(kEndpoint)) << other;
  }
  // A blank "download_url" counts as absent, and "url" is tried next.
  json::object https{{"download_url", " "}, {"url", "https://dl.test/x.exe"}};
  EXPECT_EQ(downloadAddress(https, kEndpoint), QUrl("https://dl.test/x.exe"));
}

TEST(InstallLinks, OnlyInstallConfigWithAWebAddressIsTaken) {
  // The address contains "&" and a blank. Without percent-encoding, the link's own query would end
  // at "&flag" and cut the address short.
  const std::string sub = "https://panel.test/api/v1/client/subscribe?token=SECRET&flag=a b";
  const QString encoded = QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(sub)));
  struct Case {
    QString link;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases{
      {"vexlo://install-config?url=" + encoded, sub},
      {"kestvane://INSTALL-CONFIG?url=" + encoded, sub},
      {"vexlo://install-config?url=https://p.test/a+b", "https://p.test/a b"},
      {"vexlo://install-configx?url=" + encoded, std::nullopt},
      {"vexlo://other?url=" + encoded, std::nullopt},
      {"vexlo://install-config?link=" + encoded, std::nullopt},
      {"vexlo://install-config?url=ftp%3A%2F%2Fp.test%2Fa", std::nullopt},
      {"vexlo://install-config?url=file%3A%2F%2F%2Fetc%2Fpasswd", std::nullopt},
      {"vexlo://install-config?url=https%3A%2F%2F", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(installLinkAddress(c.link), c.address) << c.link.toStdString();
}

}  // namespace
}  // namespace tarvolen::profiles
