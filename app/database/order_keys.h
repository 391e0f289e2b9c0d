// Order keys of the fractional-indexing scheme that sort proxy groups, rules and links by plain text comparison:
// base-62 digits "0-9A-Za-z", an integer part whose head letter gives its length ("a" and one digit, "b" and two,
// ...), and an optional fraction.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarvolen::database {

inline constexpr char kFirstOrderKey[] = "a0";

// `n` fresh keys in ascending order: none for n < 1, else "a0", "a1", ..., "a9", "aA", ..., "az", "b00", ...
std::vector<std::string> generateOrderKeys(int n);

// The integer key after `key` ("az" -> "b00"); `key` must be an integer key of the scheme.
std::string nextOrderKey(const std::string& key);

// A key that sorts strictly after `a` and before `b` (none: no bound on that side): "a0" with no bounds, "a1"
// after "a0", "Zz" before it, "a0V" between "a0" and "a1". A bound that is no key of the scheme, or bounds out of
// order, give an error text instead.
std::expected<std::string, std::string> orderKeyBetween(const std::optional<std::string>& a,
                                                        const std::optional<std::string>& b);

}  // namespace tarvolen::database
