#!/usr/bin/env bash
# Runs a build's tests, then the failed ones once more: scripts/ctest_twice.sh <build dir> <jobs> [ctest options]
# A test that fails twice fails the run. One that passes on its re-run is a flake, not hidden: its name and the
# first line of its first failure go to <build dir>/flaky-tests.txt, which scripts/test.sh prints at its end.
set -uo pipefail
dir=$1
jobs=$2
shift 2
report="$dir/flaky-tests.txt"
rm -f "$report" "$dir/first-run.xml"
# A fresh build folder has no test times, and ctest then starts the tests in the order they were declared, so a
# long one can start last and run alone. The times of an earlier run put the long ones first.
costs="$dir/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ] && [ -s "$(dirname "$0")/ctest_costs.txt" ]; then
  mkdir -p "$(dirname "$costs")"
  cp "$(dirname "$0")/ctest_costs.txt" "$costs"
fi

ctest --test-dir "$dir" --output-on-failure -j"$jobs" --output-junit first-run.xml "$@" && exit 0
failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
[ -s "$failed_log" ] || { echo "ctest failed without failed tests" >&2; exit 1; }
first=$(cut -d: -f2- "$failed_log" | sort)

echo "ctest_twice: running the failed tests once more:" $first
# The re-run with half the jobs: a test that failed under load gets its second chance with more room.
ctest --test-dir "$dir" --output-on-failure -j"$(( jobs > 1 ? jobs / 2 : 1 ))" --rerun-failed "$@"
rc=$?
again=""
if [ $rc -ne 0 ]; then
  [ -s "$failed_log" ] || { echo "ctest_twice: the re-run failed without failed tests" >&2; exit 1; }
  again=$(cut -d: -f2- "$failed_log" | sort)
fi
flaky=$(comm -23 <(echo "$first") <(echo "$again") | grep -v '^$' || true)

# The first failure line of each flake, from the first run's JUnit report.
if [ -n "$flaky" ]; then
  /usr/bin/python3 - "$dir/first-run.xml" $flaky > "$report" <<'PY'
import re, sys
import xml.etree.ElementTree as ET
names = set(sys.argv[2:])
marks = re.compile(r"Failure$|\[  FAILED  \]|ERROR: AddressSanitizer|runtime error:|LeakSanitizer|Segmentation|"
                   r"Timeout|Assertion|terminate called|uncaught exception")
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    name = case.get("name")
    if name not in names:
        continue
    lines = [l for l in (case.findtext("system-out") or "").splitlines() if l.strip()]
    line = next((l.strip() for l in lines if marks.search(l)), lines[-1].strip() if lines else "(no output)")
    i = next((k for k, l in enumerate(lines) if l.strip() == line), None)
    # A GoogleTest failure names the place on one line and the expectation (or "Failed" and a message) after it.
    if line.endswith("Failure") and i is not None:
        line = " ".join([line] + [l.strip() for l in lines[i + 1:i + 3]])
    print(f"{name}: {line[:300]}")
PY
fi
if [ -n "$again" ]; then
  echo "ctest_twice: failed twice:" $again >&2
  exit 1
fi
exit 0
