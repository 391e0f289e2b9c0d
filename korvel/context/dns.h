// The context a DNS query is answered under: the caller's context (its deadline and cancellation), an id for
// the query and the kind of answer the handlers gave ("host", "fakeip" or "raw").
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "korvel/common/base/context.h"
#include "korvel/common/utils/uuid.h"

namespace korvel::context {

inline constexpr const char* DNSTypeHost = "host";
inline constexpr const char* DNSTypeFakeIP = "fakeip";
inline constexpr const char* DNSTypeRaw = "raw";

class DNSContext {
 public:
  DNSContext(ContextPtr ctx, utils::UUID id) : ctx_(std::move(ctx)), id_(id) {}
  const ContextPtr& Context() const { return ctx_; }
  const utils::UUID& ID() const { return id_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

 private:
  ContextPtr ctx_;
  utils::UUID id_;
  std::string tp_;
};
using DNSContextPtr = std::shared_ptr<DNSContext>;

// A context for one query with a new random id and no type yet.
inline DNSContextPtr NewDNSContext(ContextPtr ctx) {
  return std::make_shared<DNSContext>(std::move(ctx), utils::NewUUIDV4());
}

}  // namespace korvel::context
