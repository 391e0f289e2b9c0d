#!/usr/bin/python3
"""Text from outside (the panel, a subscription, a node, the core) is drawn as plain text in every QML file.

A Label or Text is refused when its text binding reads outside data and the element does not set
`textFormat: Text.PlainText` (PlainLabel, the ui kit's label for such text, sets it). Outside data, as the pages
receive it: a model row (`modelData`, `model.`), or a `property var` / `property QtObject` of the same file (the
C++ state objects and the records handed down from them). Texts built only from literals, the localisation
getters (whatever key they are given), cells of the pages' own tables of literals (`modelData[1]`) and other
properties are not outside data. A PlainLabel that sets another textFormat is refused too.

Prints one "file:line: ..." per finding and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
ELEMENT = re.compile(r"(?<![\w.])(Label|Text|PlainLabel)\s*\{")
DATA_PROPERTY = re.compile(r"\bproperty\s+(?:var|QtObject|\w+State)\s+(\w+)")
STATE_ELEMENT = re.compile(r"(?<![\w.])\w+State\s*\{")
IDENT = re.compile(r"[A-Za-z_]\w*")
STRING = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|`(?:\\.|[^`\\])*`')


def strip_comments(text):
    # Keeps the line count: strings stay, comments become spaces.
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c in "\"'`":
            m = STRING.match(text, i)
            end = m.end() if m else i + 1
            out.append(text[i:end])
            i = end
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def block_end(text, open_brace):
    depth, i = 0, open_brace
    while i < len(text):
        c = text[i]
        if c in "\"'`":
            m = STRING.match(text, i)
            i = m.end() if m else i + 1
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return len(text)


def own_bindings(body):
    """The element's own `name: value` bindings (not those of nested elements), value to the end of the line or
    of its braces."""
    out, depth, i = {}, 0, 0
    while i < len(body):
        c = body[i]
        if c in "\"'`":
            m = STRING.match(body, i)
            i = m.end() if m else i + 1
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0:
            m = re.compile(r"(?:(?<=[\s;{])|^)([a-zA-Z][\w.]*)\s*:(?!:)").match(body, i)
            if m and (i == 0 or body[i - 1] in " \t\n;{"):
                start = m.end()
                j = start
                while j < len(body) and body[j] in " \t":
                    j += 1
                if j < len(body) and body[j] == "{":
                    end = block_end(body, j) + 1
                else:
                    end, d = j, 0
                    while end < len(body):
                        ch = body[end]
                        if ch in "\"'`":
                            s = STRING.match(body, end)
                            end = s.end() if s else end + 1
                            continue
                        if ch in "([":
                            d += 1
                        elif ch in ")]":
                            d -= 1
                        elif d <= 0 and ch in "\n;}":
                            break
                        end += 1
                out.setdefault(m.group(1), body[start:end].strip())
                i = end
                continue
        i += 1
    return out


LOCALISED = re.compile(r"\bMessages\.\w+\s*\(")
TABLE_CELL = re.compile(r"\bmodelData\s*\[\s*\d+\s*\]")


def drop_calls(code, start_re):
    """`code` without the calls that `start_re` opens (a localisation getter's text is the application's own)."""
    while True:
        m = start_re.search(code)
        if not m:
            return code
        depth, i = 1, m.end()
        while i < len(code) and depth:
            depth += {"(": 1, ")": -1}.get(code[i], 0)
            i += 1
        code = code[:m.start()] + '""' + code[i:]


def reads_outside_data(expr, data_props):
    # The pages' own tables are lists of arrays of literals: a cell of one is the page's text, a record field is not.
    code = TABLE_CELL.sub('""', drop_calls(STRING.sub('""', expr), LOCALISED))
    names = IDENT.findall(code)
    if "modelData" in names or re.search(r"(?<![\w.])model\s*\.", code):
        return True
    return any(n in data_props for n in names)


def check(path):
    text = strip_comments(path.read_text(encoding="utf-8"))
    data_props = set(DATA_PROPERTY.findall(text))
    # A state object made in the file is read through its id.
    for m in STATE_ELEMENT.finditer(text):
        brace = m.end() - 1
        state_id = own_bindings(text[brace + 1:block_end(text, brace)]).get("id")
        if state_id:
            data_props.add(state_id)
    findings = []
    for m in ELEMENT.finditer(text):
        brace = m.end() - 1
        body = text[brace + 1:block_end(text, brace)]
        bindings = own_bindings(body)
        line = text.count("\n", 0, m.start()) + 1
        fmt = bindings.get("textFormat")
        if m.group(1) == "PlainLabel":
            if fmt is not None and fmt != "Text.PlainText":
                findings.append(f"{path.relative_to(ROOT)}:{line}: PlainLabel with textFormat {fmt}")
            continue
        expr = bindings.get("text")
        if expr is None or fmt == "Text.PlainText":
            continue
        if reads_outside_data(expr, data_props):
            findings.append(f"{path.relative_to(ROOT)}:{line}: {m.group(1)} shows outside data ({expr!r}) "
                            "without textFormat: Text.PlainText (use PlainLabel)")
    return findings


def main(argv):
    paths = [pathlib.Path(p).resolve() for p in argv[1:]] or sorted((ROOT / "app").rglob("*.qml"))
    findings = [f for p in paths for f in check(p)]
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
