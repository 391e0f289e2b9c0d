// The body side of a subscription fetch, apart from any connection: decoding of a gzip body as it arrives with
// the limit counted in decoded bytes, the response's headers as JSON, and Base64.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/host/records.h"
#include "korvel/component/http/message.h"

namespace tarvolen::core {

// "subscription exceeds 20971520 bytes" for a limit of 20971520.
std::string subscriptionTooLargeText(std::size_t limit);

class SubscriptionBody {
 public:
  SubscriptionBody(bool gzip, std::size_t limit);
  ~SubscriptionBody();
  // Takes the next bytes as received. Fails with the too-large text once the decoded body passes the limit, or
  // with the download failure for a damaged gzip stream.
  Error Feed(std::string_view bytes);
  // The whole decoded body; a gzip stream that stopped early is the download failure.
  Result<std::string> Finish();

 private:
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  std::size_t limit_;
  std::string out_;
};

// Header name to the list of its values.
json::object headersToJson(const korvel::http::Header& h);
// Standard alphabet, with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace tarvolen::core
