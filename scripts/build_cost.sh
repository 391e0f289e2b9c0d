#!/usr/bin/env bash
# What a build cost: scripts/build_cost.sh <build dir> [slowest count]
# Reads the build's .ninja_log and prints the summed seconds of its steps (each step's own wall time, which with
# one job per core is its CPU time), the slowest steps and the sum per top folder of the checkout. A step served
# from the compiler cache counts what it took to be served, so a warm build shows what the cache left to do.
# Only the last ninja run that did any work is counted (a run's steps are logged in the order they end, so a step
# that ends before the one logged above it starts another run).
set -euo pipefail
dir=${1:?usage: build_cost.sh <build dir> [slowest count]}
top=${2:-20}
log="$dir/.ninja_log"
[ -s "$log" ] || { echo "build_cost: no $log" >&2; exit 1; }
/usr/bin/python3 - "$log" "$top" <<'PY'
import collections, signal, sys

# A reader that stops early (head) ends the listing quietly.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)

log, top = sys.argv[1], int(sys.argv[2])
runs = [{}]  # per ninja run: output -> (start, end, command hash)
prev_end = -1
with open(log) as f:
    for line in f:
        if line.startswith("#"):
            continue
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 5:
            continue
        start, end, _, out, cmd = parts
        if int(end) < prev_end:
            runs.append({})
        prev_end = int(end)
        runs[-1][out] = (int(start), int(end), cmd)
# A later run that only checked CMake's globs (the fuzz runs' build call after a full build) did no work.
last = next((r for r in reversed(runs) if any(not o.endswith("cmake.verify_globs") for o in r)), runs[-1])

# One command can make several outputs (an object and its dependency file, moc's sources): count it once.
steps = {}
for out, (start, end, cmd) in last.items():
    key = (cmd, start, end)
    if key not in steps or out < steps[key]:
        steps[key] = out
costs = [((end - start) / 1000.0, out) for (cmd, start, end), out in steps.items()]

def kind(out):
    if out.endswith((".o", ".obj", ".gch", ".pch")):
        return "compile"
    if out.endswith(".a"):
        return "archive"
    if "/" not in out or "." not in out.rsplit("/", 1)[-1] or out.endswith(".so"):
        return "link"
    return "other"

def folder(out):
    if out.startswith("/"):
        return "(outside the build)"
    parts = out.split("/")
    return parts[0] if len(parts) > 1 else "(root)"

total = sum(c for c, _ in costs)
by_kind = collections.Counter()
by_folder = collections.Counter()
count_kind = collections.Counter()
for c, out in costs:
    by_kind[kind(out)] += c
    count_kind[kind(out)] += 1
    by_folder[folder(out)] += c
span = (max(e for _, e, _ in last.values()) - min(s for s, _, _ in last.values())) / 1000.0 if last else 0.0

print(f"build_cost: {len(costs)} steps, {total:.0f} s summed ({total / 60:.1f} min), "
      f"{span:.0f} s from the first step's start to the last one's end")
print("build_cost: by kind: " + ", ".join(f"{k} {v:.0f} s ({count_kind[k]})" for k, v in by_kind.most_common()))
print(f"build_cost: the {top} slowest steps:")
for c, out in sorted(costs, reverse=True)[:top]:
    print(f"  {c:8.1f} s  {out}")
print("build_cost: by top folder:")
for name, c in by_folder.most_common():
    print(f"  {c:8.0f} s  {name}")
PY
