/*
 * Fixes the exact wording shown when the core fails, and whether it appears as a notice or a
 * dialog. describeCoreFailure builds the text from a tagged sentence for the kind, a hint where
 * one applies, the message and then the causes; the first tests compare it whole. The others cover
 * what feeds it, such as the mask suggestion and the choice of a kind from the core's text, and
 * then its display through a recording sink.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core_link/core_failure.h"
#include "app/core_link/core_notices.h"
#include "app/state/logger/redaction.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;
using S = CoreFailureStage;

std::string describe(const CoreFailure& f) { return describeCoreFailure(f).toStdString(); }

TEST(DescribeCoreFailure, Goldens) {
  EXPECT_EQ(describe(CoreFailure(S::coreMissing)),
            "[coreMissing] The core executable is missing. Reinstall this version.");
  // A message of nothing but whitespace counts as none, so no empty second line appears.
  EXPECT_EQ(describe(CoreFailure(S::coreMissing, "   \n ")),
            "[coreMissing] The core executable is missing. Reinstall this version.");
  EXPECT_EQ(describe(CoreFailure(S::coreExited, "Exit code: 1")),
            "[coreExited] The core exited before startup completed.\nExit code: 1");
  // The message is trimmed and redacted on its way into the text: the host name becomes ***.
  EXPECT_EQ(describe(CoreFailure(S::ipcStart, "  bind failed for example.com  ")),
            "[ipcStart] The local core communication endpoint could not be created.\nbind failed for ***");

  // The chain is built from the inside out, since withCause returns a new failure that carries its
  // cause.
  const CoreFailure inner = withCause(CoreFailure(S::helperStart, "service said no"), CoreFailure(S::helperUnavailable));
  const CoreFailure outer = withCause(CoreFailure(S::elevationFailed, "ShellExecuteExW: Win32 5"), inner);
  // Causes follow from the outermost inwards, each with its own tag line and, if it has one, its
  // message. The last has none, so five lines come from three failures.
  EXPECT_EQ(describe(outer),
            "[elevationFailed] Windows could not launch the administrator core.\n"
            "ShellExecuteExW: Win32 5\n"
            "[helperStart] The helper service could not start the core. Tried administrator fallback.\n"
            "service said no\n"
            "[helperUnavailable] Windows helper service is unavailable. Tried administrator fallback.");
  // The accessors still speak for the outer failure alone, while what() gives the whole chain.
  EXPECT_EQ(outer.kind(), S::elevationFailed);
  EXPECT_EQ(outer.message(), QStringLiteral("ShellExecuteExW: Win32 5"));
  EXPECT_EQ(std::string(outer.what()), describe(outer));
}

TEST(DescribeCoreFailure, CidrHintComesBeforeTheMessage) {
  const QString v4 = QStringLiteral("apply rules: payloadRule error: [IP-CIDR,10.1.2.3,DIRECT] bad");
  // The spaces around the address are there to be trimmed: the hint must read fd00::1/128.
  const QString v6 = QStringLiteral("payloadRule error: [SRC-IP-CIDR, fd00::1 ,REJECT]");
  // The expected hint goes through redactLogText as well, because the address in it is subject to
  // the same masking as other log text.
  EXPECT_EQ(invalidCidrHint(CoreFailure(S::configApply, v4)),
            state::redactLogText("Invalid CIDR rule. Add a network mask, for example IP-CIDR,10.1.2.3/32."));
  EXPECT_EQ(invalidCidrHint(CoreFailure(S::configApply, v6)),
            state::redactLogText("Invalid CIDR rule. Add a network mask, for example SRC-IP-CIDR,fd00::1/128."));
  const std::string text = describe(CoreFailure(S::configApply, v4));
  const auto lines = QString::fromStdString(text).split(u'\n');
  // Tag line, hint, message. The checks on the hint leave out the address between prefix and mask,
  // as redaction may alter it.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[1].startsWith("Invalid CIDR rule. Add a network mask, for example IP-CIDR,")) << text;
  EXPECT_TRUE(lines[1].endsWith("/32.")) << text;
  EXPECT_EQ(lines[2], state::redactLogText(v4));

  // Near misses, each lacking one condition: the mask is already there, the value isn't an
  // address, the rule type isn't a CIDR one, or the text doesn't say payloadRule.
  for (const QString& message : {QStringLiteral("payloadRule error: [IP-CIDR,10.0.0.0/8,DIRECT]"),
                                 QStringLiteral("payloadRule error: [IP-CIDR,not-an-ip,DIRECT]"),
                                 QStringLiteral("payloadRule error: [DOMAIN,10.1.2.3,DIRECT]"),
                                 QStringLiteral("rule error: [IP-CIDR,10.1.2.3,DIRECT]")})
    EXPECT_FALSE(invalidCidrHint(CoreFailure(S::configApply, message))) << message.toStdString();
  // The same text under another kind gets no hint.
  EXPECT_FALSE(invalidCidrHint(CoreFailure(S::listenerStart, v4)));
}

TEST(SuggestCidr, OnlyBareAddresses) {
  // The suggested mask covers the full address length, 32 bits for IPv4 and 128 for IPv6, so the
  // rule still matches that one address.
  EXPECT_EQ(suggestCidr(" 192.168.1.1 "), QStringLiteral("192.168.1.1/32"));
  EXPECT_EQ(suggestCidr("2001:db8::1"), QStringLiteral("2001:db8::1/128"));
  // Among the rejects, 1.2.3 is one part short, 256 exceeds an octet and g is no hex digit. An
  // address that already has a mask is refused too.
  for (const char* bad : {"", "  ", "1.2.3.4/24", "1.2.3", "256.1.1.1", "example.com", "::g"})
    EXPECT_FALSE(suggestCidr(bad)) << bad;
}

TEST(CoreFailureFromText, TunCreatePrefixWinsOverTheKind) {
  // The prefix overrides the kind passed in and is cut from the message. MIXED_LISTENER_FAILED
  // below does neither: its text stays whole under the given kind.
  const auto tun = coreFailureFromText("TUN_CREATE_FAILED: wintun missing", S::listenerStart);
  EXPECT_EQ(tun.kind(), S::tunCreate);
  EXPECT_EQ(tun.message(), QStringLiteral("wintun missing"));
  const auto other = coreFailureFromText("MIXED_LISTENER_FAILED: port 7890: busy", S::listenerStart);
  EXPECT_EQ(other.kind(), S::listenerStart);
  EXPECT_EQ(other.message(), QStringLiteral("MIXED_LISTENER_FAILED: port 7890: busy"));
  // Without a kind, the text is taken as a configuration failure.
  EXPECT_EQ(coreFailureFromText("bad yaml").kind(), S::configApply);
}

TEST(ShowCoreFailure, DetailsDialogShowsTheNoticeText) {
  testing::RecordingNotices sink;
  const CoreFailure f(S::coreExited, "Exit code: 1");
  showCoreFailure(f, &sink);
  ASSERT_EQ(sink.notices.size(), 1u);
  EXPECT_EQ(sink.notices[0].text, describeCoreFailure(f));
  ASSERT_TRUE(sink.notices[0].action);
  EXPECT_EQ(sink.notices[0].action->label, QStringLiteral("Error details"));
  // The dialog opens on the press, not with the notice, and repeats the notice's text unchanged.
  sink.notices[0].action->onPressed();
  ASSERT_EQ(sink.dialogs.size(), 1u);
  EXPECT_EQ(sink.dialogs[0].first, QStringLiteral("Error details"));
  EXPECT_EQ(sink.dialogs[0].second, sink.notices[0].text);
}

TEST(ShowRunFailure, NoticeOrDialog) {
  testing::RecordingNotices sink;
  const auto core = std::make_exception_ptr(CoreFailure(S::coreStart, "spawn failed"));
  const auto other = std::make_exception_ptr(std::runtime_error("disk full"));
  // A CoreFailure gets the described text and a details action, any other exception its bare
  // message and no action.
  showRunFailure(core, FailureDisplay::notice, std::nullopt, &sink);
  showRunFailure(other, FailureDisplay::notice, std::nullopt, &sink);
  ASSERT_EQ(sink.notices.size(), 2u);
  EXPECT_TRUE(sink.notices[0].action);  // with "Error details"
  EXPECT_EQ(sink.notices[1].text, QStringLiteral("disk full"));
  EXPECT_FALSE(sink.notices[1].action);
  showRunFailure(other, FailureDisplay::dialog, std::nullopt, &sink);
  showRunFailure(core, FailureDisplay::dialog, QStringLiteral("Import"), &sink);
  ASSERT_EQ(sink.dialogs.size(), 2u);
  // Without a title the dialog is headed "tip"; a given one such as "Import" is kept.
  EXPECT_EQ(sink.dialogs[0], std::make_pair(QStringLiteral("tip"), QStringLiteral("disk full")));
  EXPECT_EQ(sink.dialogs[1].first, QStringLiteral("Import"));
  EXPECT_EQ(sink.dialogs[1].second, describeCoreFailure(CoreFailure(S::coreStart, "spawn failed")));
}

}  // namespace
}  // namespace tarvolen::corelink
