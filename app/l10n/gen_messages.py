#!/usr/bin/env python3
"""Builds the message tables and the getters from messages.tsv: gen_messages.py <messages.tsv> <out dir>."""
import os
import re
import sys

LOCALES = ["en", "ja", "ru", "zh_CN"]
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export", "extern", "false",
    "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "not",
    "operator", "or", "private", "protected", "public", "register", "return", "short", "signed", "sizeof",
    "static", "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "while", "xor", "signals", "slots", "emit",
}


def read_rows(path):
    rows = []
    header_seen = False
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if not header_seen:
                header_seen = True
                continue
            cols += [""] * (7 - len(cols))
            if len(cols) != 7:
                sys.exit(f"{path}:{n}: expected 7 columns, got {len(cols)}")
            key, args, plural, *texts = cols
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key):
                sys.exit(f"{path}:{n}: bad key {key!r}")
            if not texts[0]:
                sys.exit(f"{path}:{n}: {key} has no English text")
            rows.append((key, int(args), plural != "-", [t.replace("\\n", "\n") for t in texts]))
    keys = [r[0] for r in rows]
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        sys.exit(f"{path}: keys must be unique and in code-point order")
    return rows


def c_string(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        else:
            out.append(ch)
    return 'u"' + "".join(out) + '"'


def getter_name(key):
    return key + "_" if key in CPP_KEYWORDS else key


def lit(text):
    return "QStringLiteral(" + c_string(text)[1:] + ")"


def english_expr(template, names):
    """The C++ expression that builds the English text from the argument names."""
    parts = re.split(r"\{(\d)\}", template)
    terms = [names[int(p)] if i % 2 else lit(p) for i, p in enumerate(parts) if i % 2 or p]
    if not terms:
        return "QString()"
    if terms[0] in names:
        terms[0] = "QString(" + terms[0] + ")"
    return " + ".join(terms)


def main():
    src, out_dir = sys.argv[1], sys.argv[2]
    rows = read_rows(src)
    os.makedirs(os.path.join(out_dir, "app", "l10n"), exist_ok=True)

    data = ["// Generated from messages.tsv by gen_messages.py. Do not edit.",
            '#include "app/l10n/message_rows.h"', "", "namespace tarvolen::l10n {", "",
            "const MessageRow kMessageRows[] = {"]
    for key, args, plural, texts in rows:
        cols = ", ".join(c_string(t) for t in texts)
        data.append(f'    {{{c_string(key)}, {args}, {"true" if plural else "false"}, {{{cols}}}}},')
    data += ["};", f"const int kMessageRowCount = {len(rows)};", "", "}  // namespace tarvolen::l10n", ""]

    header = ["// Generated from messages.tsv by gen_messages.py. Do not edit.",
              "// The message accessor: one getter per key, each passing its English text as the default. A getter",
              "// whose key is a C++ keyword carries a trailing underscore.",
              "#pragma once", "", "#include <QString>", "#include <QtGlobal>", "",
              "namespace tarvolen::l10n {", "",
              "class LocalizedMessages {", " public:"]
    body = ["// Generated from messages.tsv by gen_messages.py. Do not edit.",
            '#include "app/l10n/app_localizations.h"', "", '#include "app/l10n/messages.h"', "",
            "namespace tarvolen::l10n {", ""]
    for key, args, plural, texts in rows:
        name = getter_name(key)
        k = c_string(key)
        en = texts[0]
        if args == 0:
            header.append(f"  QString {name}() const;")
            body.append(f"QString LocalizedMessages::{name}() const {{")
            body.append(f"  return messageFor({lit(en)}, {lit(key)});")
            body.append("}")
        elif plural:
            forms = en.split("||")
            if len(forms) != 2:
                sys.exit(f"{key}: the English plural text needs the one and other forms")
            header.append(f"  QString {name}(qint64 count) const;")
            body.append(f"QString LocalizedMessages::{name}(qint64 count) const {{")
            body.append("  const QString n = QString::number(count);")
            body.append(f"  return lookupPluralMessage(double(count), {{n}}, {{}}, {{}}, {lit(key)},")
            body.append(f"                             {english_expr(forms[0], ['n'])}, {english_expr(forms[1], ['n'])});")
            body.append("}")
        else:
            names = [f"a{i}" for i in range(args)]
            params = ", ".join(f"const QString& {n}" for n in names)
            header.append(f"  QString {name}({params}) const;")
            body.append(f"QString LocalizedMessages::{name}({params}) const {{")
            body.append(f"  return messageFor({english_expr(en, names)}, {lit(key)}, {{{', '.join(names)}}});")
            body.append("}")
    header += ["};", "", "// Earlier name of the accessor.", "using AppLocalizations = LocalizedMessages;", "",
               "// The accessor installed by the latest load (usable where no view is at hand).",
               "const LocalizedMessages& currentLocalizedMessages();",
               "inline const LocalizedMessages& currentAppLocalizations() { return currentLocalizedMessages(); }", "",
               "}  // namespace tarvolen::l10n", ""]
    body += ["}  // namespace tarvolen::l10n", ""]

    def write(name, lines):
        path = os.path.join(out_dir, "app", "l10n", name)
        text = "\n".join(lines)
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    return
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    write("message_data.cpp", data)
    write("app_localizations.h", header)
    write("app_localizations.cpp", body)


if __name__ == "__main__":
    main()
