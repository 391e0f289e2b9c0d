// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "korvel/component/geodata/fetch.h"

#include "korvel/common/base/format.h"
#include "korvel/component/http/http.h"

namespace korvel::geodata {

http::Task<Result<http::Response>> Get(ContextPtr ctx, std::string url, ca::Option caOption) {
  std::vector<http::Option> opts{http::WithCAOption(std::move(caOption))};
  auto r = co_await http::HttpRequest(std::move(ctx), std::move(url), "GET", nullptr, nullptr, std::move(opts));
  co_return r;
}

http::Task<Result<std::string>> FetchBody(ContextPtr ctx, std::string url, size_t limit, ca::Option caOption) {
  auto r = co_await Get(std::move(ctx), std::move(url), std::move(caOption));
  if (!r) co_return Fail(r.error());
  http::Response resp = std::move(*r);
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    resp.Body->Close();
    co_return Fail(Sprintf("unexpected status %s", resp.Status));
  }
  auto body = co_await resp.Body->ReadAll(limit);
  resp.Body->Close();
  if (!body) co_return Fail(body.error());
  std::string out = std::move(*body);
  co_return out;
}

}  // namespace korvel::geodata
