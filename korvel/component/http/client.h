// An HTTP client that follows redirects as browsers do, on a transport.
#pragma once

#include "korvel/component/http/transport.h"

namespace korvel::http {

class Client {
 public:
  explicit Client(TransportPtr t) : t_(std::move(t)) {}
  // Sends req and follows up to 10 redirects; an 11th is an error. Credentials (the "Authorization" header and
  // cookies) are not sent on after a redirect to another host or to plain http.
  Task<Result<Response>> Do(ContextPtr ctx, Request req);

 private:
  TransportPtr t_;
};

}  // namespace korvel::http
