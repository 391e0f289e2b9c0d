#include <QRegularExpression>
#include <QStringList>
#include <random>

#include <gtest/gtest.h>

#include "app/state/logger/redaction.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tarvolen::state {
namespace {

TEST(RedactLogText, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           // URLs: scheme and port stay, host, path, query and fragment go.
           Case{"GET https://api.sub.example.org:8443/v1/sub?token=abc ok", "GET https://***:8443 ok"},
           Case{"HTTPS://API.EXAMPLE.ORG/path", "HTTPS://***"},
           Case{"via socks5://[2001:db8::1]:1080/x done", "via socks5://***:1080 done"},
           Case{"a+b.c-d://host#frag", "a+b.c-d://***"},
           Case{"_http://host.example.org/x", "_http://***/x"},  // no URL after "_"; the name still goes
           // User information never survives, digits of a password included.
           Case{"scheme://user:1234@host", "scheme://***"},
           Case{"scheme://user:1234@host:8080/p?q", "scheme://***:8080"},
           Case{"ss://:secret@[::1]:8388 x", "ss://***:8388 x"},
           Case{"http://a@b@c.example.org:1/x", "http://***:1"},
           Case{"http://host/path@user", "http://***"},
           // Addresses.
           Case{"[2001:DB8::1]:443 and 192.168.1.1:8080", "*** and ***"},
           Case{"1.2.3.4.5", "***.5"},
           Case{"1.2.3.4:80x", "***:80x"},
           Case{"v1.2.3.4 1234.1.1.1 1.2.3.1234", "v1.2.3.4 1234.1.1.1 1.2.3.1234"},
           Case{"2001:db8::1", "***:1"},
           Case{"at 12:34:56 from aa:bb:cc:dd:ee:ff", "at *** from ***"},
           Case{"[ADD] [APP]", "*** [APP]"},
           // Link-local addresses, which the general rule misses with one group before "::".
           Case{"fe80::1", "***"},
           Case{"dial fe80::1ff:fe23:4567:890a%eth0 failed", "dial ***%eth0 failed"},
           Case{"FEBF::A", "***"},
           Case{"fec0::1 fe80:1 feed::1", "fec0::1 fe80:1 feed::1"},
           // Domain names.
           Case{"open example.com now", "open *** now"},
           Case{"my.app", "***"},
           Case{"config.yaml notes.txt", "config.yaml notes.txt"},
           Case{"a.b.c", "a.b.c"},
           Case{"event preferences.config.recovered done", "event *** done"},
           Case{"mail someone@mail.example.com", "mail someone@mail.***"},
           Case{"x@example.com", "x@example.com"},
           Case{"see example.xn--p1ai", "see ***--p1ai"},
           Case{"中文example.com", "中文***"},
           Case{"shop.de", "***"},
           Case{"EXAMPLE.COM", "***"},
           Case{"exa_mple.com v2.ray", "exa_mple.com v2.ray"},
           Case{"", ""},
           Case{"nothing to hide", "nothing to hide"},
       }) {
    EXPECT_EQ(redactLogText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
}

// The redaction written with a backtracking engine and the rules' own patterns, as the reference for inputs
// without "@" (where the user-information rule never applies).
QString reference(QString t) {
  using O = QRegularExpression;
  static const O url(QStringLiteral(R"(\b([a-z][a-z0-9+.-]*://)(\[[^\]\s]+\]|[^/\s:?#]+)(:\d+)?[^\s]*)"),
                     O::CaseInsensitiveOption);
  static const O bracketed(QStringLiteral(R"(\[[0-9a-f:]+\](?::\d+)?)"), O::CaseInsensitiveOption);
  static const O ipv4(QStringLiteral(R"((?<![\w])(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?(?![\w]))"));
  static const O linkLocal(QStringLiteral(R"((?<![\w:])fe[89ab][0-9a-f]:(?=[0-9a-f]*:)[0-9a-f:]*+(?![\w]))"),
                           O::CaseInsensitiveOption);
  static const O ipv6(QStringLiteral(R"((?<![\w])(?:[0-9a-f]{1,4}:){2,7}[0-9a-f]{0,4}(?![\w]))"),
                      O::CaseInsensitiveOption);
  static const O domain(
      QStringLiteral(
          R"((?<![\w@])(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-z]{2,63}|xn--[a-z0-9-]{2,59})(?![\w]))"),
      O::CaseInsensitiveOption);
  static const QStringList tlds = QStringLiteral(
                                      "app asia biz cc cloud cn co com dev fun info io jp link live me net online org "
                                      "pro ru site space store tech top uk us vip work world xyz")
                                      .split(u' ');
  if (t.isEmpty()) return t;
  auto each = [](const QString& in, const O& re, auto with) {
    QString out;
    qsizetype copied = 0;
    for (auto it = re.globalMatch(in); it.hasNext();) {
      const auto m = it.next();
      out += in.mid(copied, m.capturedStart() - copied) + with(m);
      copied = m.capturedEnd();
    }
    return out + in.mid(copied);
  };
  auto mask = [](const QRegularExpressionMatch&) { return QStringLiteral("***"); };
  t = each(t, url, [](const QRegularExpressionMatch& m) { return m.captured(1) + "***" + m.captured(3); });
  t = each(t, bracketed, mask);
  t = each(t, ipv4, mask);
  t = each(t, linkLocal, mask);
  t = each(t, ipv6, mask);
  return each(t, domain, [&](const QRegularExpressionMatch& m) {
    const QStringList labels = m.captured().toLower().split(u'.');
    const QString& last = labels.last();
    const bool masked =
        labels.size() >= 3 || last.size() == 2 || last.startsWith(u"xn--") || tlds.contains(last);
    return masked ? QStringLiteral("***") : m.captured();
  });
}

TEST(RedactLogText, AgreesWithThePatternsOnRandomText) {
  static const QStringList tokens = QStringLiteral(
                                        "http|HTTPS|socks5|://|/|[|]|:|::|.|-|--|xn--|xn|Xn|fe80|FEb1|fec0|com|app|"
                                        "yaml|a|b|ab|E|1|12|123|1234|8080|ffff|g|_|  |?|#|中|db8|2001|x|e|+|\t")
                                        .split(u'|');
  std::mt19937 rng(20241215);
  std::uniform_int_distribution<int> count(1, 14), pick(0, int(tokens.size()) - 1);
  const QString chars = QStringLiteral("a1f.:-/[] _x9eB::..1a");
  std::uniform_int_distribution<int> len(0, 24), ch(0, int(chars.size()) - 1);
  for (int i = 0; i < 40000; ++i) {
    QString in;
    if (i % 2 == 0) {
      for (int k = count(rng); k > 0; --k) in += tokens[pick(rng)];
    } else {
      for (int k = len(rng); k > 0; --k) in += chars[ch(rng)];
    }
    const QString got = redactLogText(in);
    ASSERT_EQ(got, reference(in)) << in.toStdString();
    ASSERT_EQ(redactLogText(got), got) << in.toStdString();
  }
}

TEST(RedactLogText, LongDomainChainsAndLabels) {
  // A 63-character label is a label, a 64-character one is not; long chains are matched whole.
  const QString l63(63, u'a'), l64(64, u'a');
  EXPECT_EQ(redactLogText(l63 + ".com"), "***");
  EXPECT_EQ(redactLogText(l64 + ".com"), reference(l64 + ".com"));
  // The top-level part has at most 63 letters.
  EXPECT_EQ(redactLogText("a.b." + l63), "***");
  EXPECT_EQ(redactLogText("a.b." + l64), "a.b." + l64);
  QString chain;
  for (int i = 0; i < 500; ++i) chain += "a.";
  EXPECT_EQ(redactLogText(chain + "com!"), "***!");
  EXPECT_EQ(redactLogText(chain + "1"), reference(chain + "1"));
}

}  // namespace
}  // namespace tarvolen::state
