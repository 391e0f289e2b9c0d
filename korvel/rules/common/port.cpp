/*
 * Tests a port or the DSCP value of a connection against ranges parsed once from the payload. An
 * empty range list is refused for ports but kept for DSCP, where it matches every connection.
 */
#include "korvel/rules/common/port.h"

#include "korvel/common/base/format.h"

namespace korvel::rules::common {

MatchResult Port::Match(const MetadataPtr& m, const RuleMatchHelper&) const {
  // Any type other than SrcPort and InPort reads the destination port.
  uint16_t v = which_ == constant::RuleType::SrcPort ? m->SrcPort
               : which_ == constant::RuleType::InPort ? m->InPort
                                                       : m->DstPort;
  if (!ranges_.Check(v)) return {false, {}};
  return {true, target_};
}

Result<RulePtr> NewPort(std::string_view payload, std::string target, constant::RuleType which) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(payload);
  if (!ranges) return Fail(Errorf("%w, %w", ErrPayload(), ranges.error()));
  // "*" parses without error into no ranges, so it needs its own refusal.
  if (ranges->empty()) return Fail(ErrPayload());
  return std::make_shared<Port>(std::move(*ranges), std::string(payload), std::move(target), which);
}

MatchResult DSCP::Match(const MetadataPtr& m, const RuleMatchHelper&) const {
  if (!ranges_.Check(m->DSCP)) return {false, {}};
  return {true, target_};
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string target) {
  // Read wide: the bound is checked on the numbers as written, before they are narrowed.
  auto wide = utils::NewUnsignedRanges<uint64_t>(payload);
  if (!wide) return Fail(Errorf("parse DSCP rule fail: %w", wide.error()));
  utils::IntRanges<uint8_t> ranges;
  for (const auto& r : *wide) {
    // Narrowed first, 256 would become 0 and pass this bound; checked wide, it is refused.
    if (r.End() > 63) return Fail("DSCP couldn't be negative or exceed 63");
    ranges.emplace_back(static_cast<uint8_t>(r.Start()), static_cast<uint8_t>(r.End()));
  }
  return std::make_shared<DSCP>(std::move(ranges), std::string(payload), std::move(target));
}

}  // namespace korvel::rules::common
