/*
 * Follows requests from invokeAction through the transport and back as replies matched by id. Most
 * tests use a controller on a fake transport and a virtual clock, read the frames it sent and
 * inject replies, broken messages or a disconnect. They show that a call ends with a value, an
 * outcome or the empty reply, and that a bad message leaves the channel usable. The last tests
 * call the JSON decoder and the character count directly.
 */
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/core_link/transport_decode.h"
#include "platform/ipc/frame_reader.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;
using models::ActionMethod;
using testing::ControllerTest;

// Turns the three forms of a reply into one comparable text: "<empty>", the bare JSON, or an
// outcome with its code, data and error. A failed outcome without data reads: outcome error -
// 'file not found'.
std::string textOf(const Reply& r) {
  if (!r) return "<empty>";
  if (const auto* v = std::get_if<json::value>(&*r)) return json::serialize(*v);
  const auto& o = std::get<ActionOutcome>(*r);
  return "outcome " + std::string(models::valueName(o.code)) + " " + (o.data ? json::serialize(*o.data) : "-") +
         " '" + o.error + "'";
}

using RequestChannel = ControllerTest;

TEST_F(RequestChannel, RequestsCarryMethodDataAndAnIdOfTheirForm) {
  connect();
  auto a = controller_->invokeAction(ActionMethod::getTunStatus);
  auto b = controller_->invokeAction(ActionMethod::validateConfig, "/tmp/x.yaml");
  ASSERT_EQ(transport_.frames.size(), 2u);
  // The 43 characters pin the order of the keys and the unescaped slashes, and stop before the id,
  // which differs on every run.
  EXPECT_EQ(transport_.frames[1].substr(0, 43), R"({"method":"validateConfig","data":"/tmp/x.y)");
  const auto keys = transport_.frame(0);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.begin()->key(), "method");
  // A call without an argument still sends the data key, as null.
  EXPECT_TRUE(keys.at("data").is_null());
  const QRegularExpression form(QStringLiteral("^getTunStatus#[0-9]{16,}[a-z]{8}$"));
  EXPECT_TRUE(form.match(QString::fromStdString(transport_.idOf(0))).hasMatch()) << transport_.idOf(0);
  EXPECT_NE(transport_.idOf(0), transport_.idOf(1));

  // Replies in the other order each reach their own caller.
  transport_.reply(1, "\"invalid\"");
  EXPECT_TRUE(b.isReady());
  EXPECT_FALSE(a.isReady());
  transport_.reply(0, "true");
  EXPECT_EQ(textOf(testing::resultOf(a)), "true");
  EXPECT_EQ(textOf(testing::resultOf(b)), "\"invalid\"");
}

TEST_F(RequestChannel, WaitsForTheCoreAtMostTenSecondsAndSendsOnceConnected) {
  auto late = controller_->invokeAction(ActionMethod::getMemory);
  // One second short of the limit, so the connection releases the waiting request and it is sent
  // then.
  clock_.advance(9s);
  connect();
  ASSERT_EQ(transport_.frames.size(), 1u);
  transport_.reply(0, "\"42\"");
  EXPECT_EQ(textOf(testing::resultOf(late)), "\"42\"");

  transport_.event(ipc::TransportEventKind::disconnected);
  testing::pump();
  auto never = controller_->invokeAction(ActionMethod::getMemory);
  clock_.advance(10s);
  EXPECT_EQ(textOf(testing::resultOf(never)), "<empty>");
  // Still the one frame from before: a request that gave up waiting for a core is not sent
  // afterwards.
  EXPECT_EQ(transport_.frames.size(), 1u);
  ASSERT_EQ(log_.starting("Invoke pre getMemory timeout ").size(), 1u);
  EXPECT_EQ(log_.starting("Invoke pre getMemory timeout ")[0].level, models::LogLevel::error);

}

// The caller gives up at 2000 ms, but its entry stays 300 ms longer, so that a reply slightly too
// late still finds its id. The steps add up as 2000 + 200 + 99 + 1 = 2300.
TEST_F(RequestChannel, LateReplyCompletesTheSlotNobodyReadsAndTheEntryGoesAt2300ms) {
  connect();
  auto call = controller_->sendActionRequest(ActionMethod::getMemory, 2s);
  clock_.advance(2s);
  EXPECT_EQ(textOf(testing::resultOf(call)), "<empty>");
  EXPECT_EQ(controller_->pendingCount(), 1u);
  clock_.advance(200ms);
  transport_.reply(0, "\"7\"");
  // The late reply completes the entry without removing it; only the timer does that.
  EXPECT_EQ(controller_->pendingCount(), 1u);
  clock_.advance(99ms);
  EXPECT_EQ(controller_->pendingCount(), 1u);
  clock_.advance(1ms);
  EXPECT_EQ(controller_->pendingCount(), 0u);
  // After removal a reply finds nobody and is dropped without a line.
  const auto lines = log_.lines.size();
  transport_.reply(0, "\"7\"");
  testing::pump();
  EXPECT_EQ(log_.lines.size(), lines);
}

TEST_F(RequestChannel, MessagesThatDoNotDecodeAreLoggedAndTheNextOneIsRead) {
  connect();
  auto call = controller_->invokeAction(ActionMethod::getIsInit, nullptr, std::nullopt, ReplyShape::boolean);
  const std::string id = transport_.idOf(0);
  // Not UTF-8, so it fails before any JSON is parsed and is logged under the stream error. The six
  // after it are valid text and count as parse failures: unknown method, event that is no object,
  // unknown code, data of the wrong type, array, cut-off object.
  transport_.data("\xff\xfe{}");
  transport_.data(R"({"method":"noSuchMethod","data":true,"id":")" + id + "\"}");
  transport_.data(R"({"method":"message","data":"text","id":""})");
  transport_.data(R"({"method":"getIsInit","data":true,"id":")" + id + R"(","code":2})");
  transport_.data(R"({"method":"getIsInit","data":"not a bool","id":")" + id + "\"}");
  transport_.data("[1,2]");
  transport_.data("{oops");
  // Some of those messages carried the id of this call. They must not complete it, as the good
  // reply below still has to find it waiting.
  EXPECT_FALSE(call.isReady());
  ASSERT_EQ(log_.starting("Transport data stream error: ").size(), 1u);
  EXPECT_EQ(log_.starting("Transport data stream error: ")[0].level, models::LogLevel::error);
  EXPECT_EQ(log_.starting("Failed to parse transport data: ").size(), 6u);

  // Silently dropped: no id, an unknown id.
  const auto lines = log_.lines.size();
  transport_.data(R"({"method":"getIsInit","data":false})");
  transport_.data(R"({"method":"getIsInit","data":false,"id":"getIsInit#1abcdefgh"})");
  EXPECT_EQ(log_.lines.size(), lines);

  // Surrounding white space does not matter; a missing code is success.
  transport_.data("\n  {\"method\":\"getIsInit\",\"data\":true,\"id\":\"" + id + "\"}\t ");
  EXPECT_EQ(textOf(testing::resultOf(call)), "true");
}

TEST_F(RequestChannel, OutcomeRepliesAndEvents) {
  connect();
  auto failed = controller_->invokeAction(ActionMethod::getConfig, "/p.yaml");
  auto ok = controller_->invokeAction(ActionMethod::fetchSubscription, "{}");
  // With code -1 the data is taken as the error text, and the outcome has no data of its own.
  transport_.reply(0, "\"file not found\"", -1);
  transport_.reply(1, R"({"statusCode":200})");
  EXPECT_EQ(textOf(testing::resultOf(failed)), "outcome error - 'file not found'");
  EXPECT_EQ(textOf(testing::resultOf(ok)), "outcome success {\"statusCode\":200} ''");

  transport_.data(R"({"method":"message","data":{"type":"loaded","data":"rules"},"id":""})");
  transport_.data(R"({"method":"message","data":{"type":"nope","data":1},"id":""})");
  // Only the unknown event type is logged; the listener below gets the known one alone.
  EXPECT_EQ(log_.starting("Failed to parse transport data: ").size(), 1u);
  testing::pump();
  EXPECT_EQ(listener_.got, (std::vector<std::string>{"loaded: rules"}));
}

TEST_F(RequestChannel, MessageTooLongForAFrameIsNotSent) {
  connect();
  // The text by itself is as long as a whole frame may be, so the JSON around it pushes the
  // request over the limit.
  auto call = controller_->invokeAction(ActionMethod::sideLoadExternalProvider,
                                        json::value(std::string(ipc::kMaxFrameBytes, 'x')));
  // The caller gets the empty reply at once and need not wait for an answer to a request that was
  // not sent.
  EXPECT_TRUE(call.isReady());
  EXPECT_EQ(textOf(testing::resultOf(call)), "<empty>");
  EXPECT_TRUE(transport_.frames.empty());
  ASSERT_EQ(log_.starting("Core request not sent: IPC frame exceeds 33554432 bytes").size(), 1u);
}

TEST_F(RequestChannel, DisconnectEndsEveryWaitingCallAtOnce) {
  connect();
  auto a = controller_->invokeAction(ActionMethod::getMemory);
  auto b = controller_->invokeAction(ActionMethod::getProxies);
  // Called directly, without a disconnect event, to check this step by itself.
  controller_->failAllPending();
  EXPECT_EQ(textOf(testing::resultOf(a)), "<empty>");
  EXPECT_EQ(textOf(testing::resultOf(b)), "<empty>");
  transport_.reply(0, "\"1\"");  // too late: already completed
  EXPECT_TRUE(log_.starting("Failed to parse transport data: ").empty());
}

// No reply can come on an endpoint that is replaced, nor from a controller that is gone: every call ends with the
// empty reply at once, rather than at its time limit (or never, once the clock's timers are gone at exit).
TEST_F(RequestChannel, AReplacedEndpointOrAGoneControllerEndsEveryCallAtOnce) {
  connect();
  auto sent = controller_->invokeAction(ActionMethod::getTrafficSnapshot);
  ASSERT_EQ(transport_.frames.size(), 1u);
  auto replaced = controller_->recreateEndpoint();
  // Already ended here, before the new endpoint has reported ready.
  ASSERT_TRUE(sent.isReady()) << "a request sent on the old endpoint";
  EXPECT_EQ(textOf(testing::resultOf(sent)), "<empty>");
  transport_.event(ipc::TransportEventKind::ready);
  testing::pump();
  ASSERT_TRUE(replaced.isReady());

  // The new endpoint has no core yet: a call waits for one, and ends when the controller goes.
  auto waiting = controller_->invokeAction(ActionMethod::getTrafficSnapshot);
  // Well inside the ten seconds a call waits for a core, so what ends it below is the controller
  // going away.
  clock_.advance(1s);
  EXPECT_FALSE(waiting.isReady());
  controller_.reset();
  ASSERT_TRUE(waiting.isReady());
  EXPECT_EQ(textOf(testing::resultOf(waiting)), "<empty>");
  EXPECT_EQ(transport_.frames.size(), 1u);
}

TEST(DecodeJson, ShortTextsInlineLongOnesOnTheWorker) {
  testing::ensureApp();
  // The count includes the two quotes, so the decoded string is two characters shorter.
  auto text = [](std::size_t chars) { return "\"" + std::string(chars - 2, 'a') + "\""; };
  // Both sides of the limit: 51199 characters are decoded before the function returns, 51200 go to
  // the worker and are not ready yet.
  for (std::size_t chars : {std::size_t(51199), std::size_t(51200)}) {
    bool onWorker = false;
    auto task = decodeJsonMaybeInBackground(text(chars), chars, &onWorker);
    EXPECT_EQ(onWorker, chars >= 51200);
    EXPECT_EQ(task.isReady(), chars < 51200);
    ASSERT_TRUE(testing::waitUntil([&] { return task.isReady(); }));
    EXPECT_EQ(testing::resultOf(task).as_string().size(), chars - 2);
  }
  // One bracket and 60000 spaces make 60001 characters, enough for the worker. The parse error
  // raised there has to reach whoever reads the result.
  auto bad = decodeJsonMaybeInBackground("[" + std::string(60000, ' '), 60001);
  ASSERT_TRUE(testing::waitUntil([&] { return bad.isReady(); }));
  EXPECT_THROW(testing::resultOf(bad), std::runtime_error);
}

TEST(DecodeJson, CharactersAreCountedAsTheUiCountsThem) {
  // Counted in UTF-16 units, as QString does: one each for the characters of one, two and three
  // bytes, and two for the four-byte one, which needs a surrogate pair. That makes 5.
  EXPECT_EQ(utf8Length("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 1u + 1 + 1 + 2);
  // In order: an overlong form, an encoded surrogate, a code point above U+10FFFF, a sequence cut
  // short and a lone continuation byte. Each yields no length at all, not a partial count.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(utf8Length(bad)) << bad;
}

}  // namespace
}  // namespace tarvolen::corelink
