#!/usr/bin/env python3
"""Fails when a co_await expression holds an aggregate temporary or a lambda that captures by copy, or is an arm
of a conditional expression.

g++ 12 destroys an aggregate temporary built inside a co_await expression twice (`co_await f(Params{})`,
`co_await f({...})`, also when bound to a const reference), and so a lambda's closure that copies its captures
(`co_await f([s] {...})`): a double free as soon as the temporary owns heap memory. Name the value first
(`Params defaults; co_await f(std::move(defaults));`). The check is textual and errs on the side of a finding:
a brace right after a name, a braced argument, or a lambda that captures by copy, anywhere in the awaited
expression. Usage: check_coawait_temporaries.py [dir ...] (default: every source folder).
"""
import os
import re
import sys

DIRS = ["korvel", "core", "platform", "app", "helper", "tests", "bench", "fuzz"]
# Words after which "{" opens a block, not a temporary.
BLOCK_WORDS = {"else", "try", "do", "mutable", "noexcept", "const", "override", "return", "co_return", "final"}

STRIP = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(m):
    # Keeps line numbers: a removed comment or literal leaves its line breaks.
    return re.sub(r"[^\n]", " ", m.group(0)) if m.group(0).startswith(("//", "/*")) else '""'


def awaited(text, start):
    """The text of the expression after co_await at start: up to ';' or a closing bracket at depth 0."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        i += 1
    return text[start:i]


TEMP = re.compile(r"([A-Za-z_][A-Za-z_0-9]*)\s*\{|[(,]\s*\{")
# A lambda introducer where an argument starts; its captures in group 1.
LAMBDA = re.compile(r"(?:^|[(,=?:])\s*\[([^\[\]]*)\]\s*[({m-]")


def temporary(expr, t):
    """A match of TEMP that builds a temporary: not a block after a keyword, not the body after "-> Type"."""
    if not t.group(1):
        return True
    if t.group(1) in BLOCK_WORDS:
        return False
    return not re.search(r"->\s*[\w:]*(<[^{};]*>)?\s*$", expr[: t.start()])


def copies(captures):
    """True when a capture list copies something: a closure holding a copy is built like an aggregate."""
    for item in captures.split(","):
        item = item.strip()
        if item and not item.startswith("&") and item != "this":
            return True
    return False


# A co_await as an arm of a conditional expression: g++ 12 destroys that expression's value twice as well.
CONDITIONAL = re.compile(r"\?\s*co_await\b|\?[^;?]*?(?<!:):(?!:)\s*co_await\b")


def statement_start(text, pos):
    return max(text.rfind(c, 0, pos) for c in ";{}") + 1


def findings(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = STRIP.sub(blank, f.read())
    for m in re.finditer(r"(?<!operator )\bco_await\b", text):
        expr = awaited(text, m.end())
        found = any(temporary(expr, t) for t in TEMP.finditer(expr))
        found = found or any(copies(l.group(1)) for l in LAMBDA.finditer(expr))
        found = found or bool(CONDITIONAL.search(text[statement_start(text, m.start()) : m.end()]))
        if found:
            yield text.count("\n", 0, m.start()) + 1, " ".join(expr.split())[:120]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    dirs = sys.argv[1:] or [os.path.join(root, d) for d in DIRS]
    bad = 0
    for d in dirs:
        for dirpath, _, files in os.walk(d):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".hpp", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                for line, expr in findings(path):
                    print(f"{os.path.relpath(path, root)}:{line}: aggregate temporary in co_await: {expr}")
                    bad += 1
    if bad:
        print(f"{bad} co_await expression(s) hold an aggregate temporary or a copying lambda; name it first")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
