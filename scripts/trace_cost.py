#!/usr/bin/env python3
"""Where a compile's front end went: scripts/trace_cost.py <trace.json>... [--top N] [--root DIR]

Reads clang's -ftime-trace files (add -ftime-trace to a unit's command from compile_commands.json; the trace lands
beside the object) and sums, over all of them:
  - per header, the time spent parsing it and everything it includes (each include counted once per unit, at its
    outermost appearance), and that time charged to the checkout's header through which it came in (the
    outermost file of DIR on the include chain below the unit's own source), which names the header to fix;
  - per template (its name without arguments), instantiation time (InstantiateFunction, InstantiateClass) and
    code generation (CodeGen Function);
  - the totals clang reports (Frontend, Backend, ...).
"""
import argparse
import collections
import json
import os
import re
import signal
import sys

signal.signal(signal.SIGPIPE, signal.SIG_DFL)

ap = argparse.ArgumentParser()
ap.add_argument("traces", nargs="+")
ap.add_argument("--top", type=int, default=25)
ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
args = ap.parse_args()
root = os.path.realpath(args.root) + "/"


def template_name(detail):
    # "ns::f<int>(...)" -> "ns::f", "std::vector<T>" -> "std::vector"; keep the qualified name before arguments.
    depth, out = 0, []
    for ch in detail:
        if ch in "<(":
            if depth == 0 and out:
                break
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out).strip() or detail


def short(path):
    path = os.path.normpath(path)
    if path.startswith(root):
        return path[len(root):]
    m = re.search(r"/include/(?:[^/]+-linux-gnu/)?(?:qt6/)?(.*)$", path)
    return "<" + m.group(1) + ">" if m else path


header_incl = collections.Counter()   # header -> inclusive µs, outermost appearance per unit
header_units = collections.Counter()  # header -> units that parsed it
via_project = collections.Counter()   # checkout header through which parse time came in -> µs
via_units = collections.Counter()
inst = collections.Counter()
inst_n = collections.Counter()
outer = collections.Counter()  # instantiations not inside another one: their times add up
outer_n = collections.Counter()
codegen = collections.Counter()
codegen_n = collections.Counter()
totals = collections.Counter()
units = 0

for path in args.traces:
    with open(path) as f:
        events = json.load(f)["traceEvents"]
    units += 1
    sources = sorted((e for e in events if e.get("ph") == "X" and e.get("name") == "Source"),
                     key=lambda e: (e["ts"], -e["dur"]))
    seen_header, seen_via = set(), set()
    stack = []  # (end, file)
    for e in sources:
        start, end = e["ts"], e["ts"] + e["dur"]
        while stack and stack[-1][0] <= start:
            stack.pop()
        name = os.path.normpath(e["args"]["detail"])
        chain = [f for _, f in stack] + [name]
        stack.append((end, name))
        if name not in seen_header:  # a header's first parse in the unit, with all it includes
            header_incl[short(name)] += e["dur"]
            seen_header.add(name)
        # The checkout's outermost header on the chain, below a unit's own source (a .cpp of a unity file).
        own = [f for f in chain if f.startswith(root) and not f.endswith((".cpp", ".cxx", ".cc"))]
        if own and own[0] == name and name not in seen_via:
            via_project[short(name)] += e["dur"]
            seen_via.add(name)
    for h in seen_header:
        header_units[short(h)] += 1
    for h in seen_via:
        via_units[short(h)] += 1
    insts = sorted((e for e in events if e.get("ph") == "X" and e.get("name") in ("InstantiateFunction",
                                                                                 "InstantiateClass")),
                   key=lambda e: (e["ts"], -e["dur"]))
    end = -1
    for e in insts:
        if e["ts"] >= end:
            t = template_name(e["args"]["detail"])
            outer[t] += e["dur"]
            outer_n[t] += 1
            end = e["ts"] + e["dur"]
    for e in events:
        if e.get("ph") != "X":
            continue
        n = e.get("name", "")
        if n in ("InstantiateFunction", "InstantiateClass"):
            t = template_name(e["args"]["detail"])
            inst[t] += e["dur"]
            inst_n[t] += 1
        elif n == "CodeGen Function":
            t = template_name(e["args"]["detail"])
            codegen[t] += e["dur"]
            codegen_n[t] += 1
        elif n.startswith("Total "):
            totals[n[6:]] += e["dur"]


def table(title, counter, extra=None):
    print(title)
    for k, v in counter.most_common(args.top):
        more = f"  ({extra[k]})" if extra is not None else ""
        print(f"  {v / 1e6:8.2f} s  {k}{more}")


print(f"trace_cost: {units} unit(s)")
print("totals: " + ", ".join(f"{k} {totals[k] / 1e6:.1f} s" for k in
                              ("ExecuteCompiler", "Frontend", "Source", "InstantiateFunction", "InstantiateClass",
                               "PerformPendingInstantiations", "CodeGen Function", "Backend", "Optimizer")
                              if k in totals))
table("headers, parse with what they include (units):", header_incl, header_units)
table("checkout headers, parse time that came in through them (units):", via_project, via_units)
table("templates instantiated (count, nested time counted again in the outer one):", inst, inst_n)
table("templates instantiated, outermost only (count):", outer, outer_n)
table("functions generated (count):", codegen, codegen_n)
