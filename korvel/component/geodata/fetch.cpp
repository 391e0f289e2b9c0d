// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "korvel/component/geodata/fetch.h"

#include "korvel/common/base/format.h"
#include "korvel/component/http/http.h"

namespace korvel::geodata {

http::Task<Result<http::Response>> Get(ContextPtr ctx, std::string url, ca::Option caOption) {
  // Not a braced list: g++ 12 destroys the elements of an initializer list inside a coroutine twice.
  std::vector<http::Option> opts;
  opts.push_back(http::WithCAOption(std::move(caOption)));
  // Made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = http::HttpRequest(std::move(ctx), std::move(url), "GET", nullptr, nullptr, std::move(opts));
  auto r = co_await std::move(op);
  co_return r;
}

http::Task<Result<std::string>> FetchBody(ContextPtr ctx, std::string url, size_t limit, ca::Option caOption) {
  auto op = Get(std::move(ctx), std::move(url), std::move(caOption));
  auto r = co_await std::move(op);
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
