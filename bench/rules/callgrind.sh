#!/bin/bash
# bench/rules/callgrind.sh <korvel_rules_bench binary>: instructions per match of GEOSITE (small list), negated
# GEOSITE and DOMAIN-SUFFIX, counted by callgrind inside the rule's Match only. Unlike the times, the counts do
# not move with the load of the machine.
set -euo pipefail
bin=${1:?usage: $0 <korvel_rules_bench binary>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

count() {  # name, benchmark filter, function collected
  local out="$tmp/$1.out"
  # The name up to "[abi": a pattern that also took in a function it calls (GEOSITE::MatchDomain) would toggle
  # the collection off inside the match.
  valgrind --tool=callgrind --callgrind-out-file="$out" "--toggle-collect=*$3[abi*" "$bin" \
    --benchmark_filter="$2" --benchmark_min_time=0.05 >/dev/null 2>&1
  # The function's inclusive cost and its number of calls, from the line that lists it with its caller.
  local line
  line=$(callgrind_annotate --inclusive=yes --tree=caller "$out" 2>/dev/null | grep -F -B1 "*  ???:korvel::rules::$3[abi" | head -1)
  local ir calls
  ir=$(echo "$line" | awk '{gsub(",", "", $1); print $1}')
  calls=$(echo "$line" | grep -o '([0-9,]*x)' | tr -d '(x),')
  echo "$1: $((ir / calls)) instructions per match ($calls matches)"
}

count geosite 'BM_GeositeMatch/real_time/threads:1' 'common::GEOSITE::Match'
count negated-geosite 'BM_NegatedGeositeMatch/real_time/threads:1' 'common::GEOSITE::Match'
count domain-suffix 'BM_DomainSuffixMatch/real_time/threads:1' 'common::Domain::Match'
