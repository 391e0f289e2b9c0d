// The checks a reply from an encrypted upstream passes before the resolver sees it, apart from any I/O (so that
// they can be fuzzed alone).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/dns/msg.h"

namespace korvel::dns {

// A reply read from a stream (DNS over TCP or TLS) for the query with id: a DNS message, or its unpack error,
// or "id mismatch".
Result<Msg> checkStreamReply(std::span<const uint8_t> reply, uint16_t id);

// The reply's first question against the query's: the same name (letter case aside), type and class, or
// "reply answers another question: ...". A reply to another question would be cached under the asked one.
Error checkReplyQuestion(std::span<const uint8_t> query, std::span<const uint8_t> reply);

// The largest DNS over HTTPS reply body accepted.
inline constexpr size_t kMaxDoHBody = 65535;

// A DNS over HTTPS answer to a query sent with id 0: status 200 and a body that is one DNS message of that id.
// url names the request in the errors.
Result<Msg> checkDoHReply(int status, std::string_view body, std::string_view url);

// A DNS over QUIC answer as read from its stream: the 2-byte length and at least that many bytes. addr names
// the server in the errors ("received empty response from ...").
Result<Msg> checkDoQReply(std::span<const uint8_t> stream, std::string_view addr);

// The body as a double-quoted text with escapes, at most its first 64 bytes, "..." after it when cut.
std::string quoteBody(std::string_view body);

// RFC 4648 base64url without padding.
std::string base64URL(std::span<const uint8_t> in);

}  // namespace korvel::dns
