#!/usr/bin/env python3
"""Turns the English catalogue data file into C++: the abstract key interface
(one typed accessor per key) and its English implementation.

Usage: generate_catalogue.py CATALOGUE_JSON OUTPUT_DIR

Writes OUTPUT_DIR/l10n/l10n_messages.hpp, l10n_en.hpp and l10n_en.cpp, and
rewrites a file only when its text changed, so a touched data file that
changes nothing rebuilds nothing. Any fault in the data file stops the build
with a message naming the key.
"""

import json
import os
import re
import sys

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr
constinit const_cast continue co_await co_return co_yield decltype default
delete do double dynamic_cast else enum explicit export extern false float for
friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast
requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())

# Members of L10n itself that no key may hide.
RESERVED = {"canonicalLocale", "of", "delegate", "install", "supportedLocales"}

PARAM_TYPES = {
    "String": "std::string_view",
    "int": "std::int64_t",
    "Object": "const AnyValue&",
}
PLURAL_FORMS = ["zero", "one", "two", "few", "many", "other"]
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


class CatalogueError(Exception):
    pass


def member_name(key):
    """The C++ name of a key: the key itself, or with a trailing underscore
    where the key is a C++ keyword ("delete", "or")."""
    return key + "_" if key in CPP_KEYWORDS else key


def cpp_literal(text):
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            out.append("\\%03o" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def split_text(key, text, params):
    """Cuts a text into literal pieces and placeholder names."""
    pieces = []
    pos = 0
    for m in PLACEHOLDER.finditer(text):
        literal = text[pos:m.start()]
        if "{" in literal or "}" in literal:
            raise CatalogueError(f"{key}: stray brace in {text!r}")
        if literal:
            pieces.append(("literal", literal))
        name = m.group(1)
        if name not in params:
            raise CatalogueError(f"{key}: unknown placeholder {{{name}}}")
        pieces.append(("param", name))
        pos = m.end()
    rest = text[pos:]
    if "{" in rest or "}" in rest:
        raise CatalogueError(f"{key}: stray brace in {text!r}")
    if rest:
        pieces.append(("literal", rest))
    return pieces


def build_expression(pieces, params):
    """A C++ expression that builds the text as a std::string."""
    parts = []
    for kind, value in pieces:
        if kind == "literal":
            parts.append(cpp_literal(value))
        elif params[value] == "int":
            parts.append(f"std::to_string({value})")
        elif params[value] == "Object":
            parts.append(f"{value}.text()")
        else:
            parts.append(value)
    if not parts:
        return "std::string()"
    if len(parts) == 1 and pieces[0][0] == "literal":
        return f"std::string({parts[0]})"
    return "detail::join({" + ", ".join(parts) + "})"


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict) or not isinstance(data.get("messages"), list):
        raise CatalogueError("the catalogue needs a \"messages\" list")
    seen = set()
    messages = []
    for entry in data["messages"]:
        key = entry.get("key")
        if not isinstance(key, str) or not IDENTIFIER.match(key):
            raise CatalogueError(f"bad key {key!r}")
        if key in seen:
            raise CatalogueError(f"{key}: duplicate key")
        if key in RESERVED:
            raise CatalogueError(f"{key}: the name is a member of L10n")
        seen.add(key)
        unknown = set(entry) - {"key", "text", "placeholders", "plural"}
        if unknown:
            raise CatalogueError(f"{key}: unknown fields {sorted(unknown)}")
        params = {}
        order = []
        for p in entry.get("placeholders", []):
            name, kind = p.get("name"), p.get("type")
            if not isinstance(name, str) or not IDENTIFIER.match(name) or name in CPP_KEYWORDS:
                raise CatalogueError(f"{key}: bad placeholder name {name!r}")
            if kind not in PARAM_TYPES:
                raise CatalogueError(f"{key}: placeholder {name} has unknown type {kind!r}")
            if name in params:
                raise CatalogueError(f"{key}: duplicate placeholder {name}")
            params[name] = kind
            order.append(name)
        has_text, has_plural = "text" in entry, "plural" in entry
        if has_text == has_plural:
            raise CatalogueError(f"{key}: needs exactly one of \"text\" and \"plural\"")
        message = {"key": key, "params": order, "types": params}
        if has_text:
            if not isinstance(entry["text"], str):
                raise CatalogueError(f"{key}: text must be a string")
            message["text"] = entry["text"]
            if params:
                message["pieces"] = split_text(key, entry["text"], params)
        else:
            plural = dict(entry["plural"])
            count = plural.pop("placeholder", None)
            if params.get(count) != "int":
                raise CatalogueError(f"{key}: the plural placeholder must be an int placeholder")
            if "other" not in plural:
                raise CatalogueError(f"{key}: a plural needs the form \"other\"")
            bad = set(plural) - set(PLURAL_FORMS)
            if bad:
                raise CatalogueError(f"{key}: unknown plural forms {sorted(bad)}")
            message["count"] = count
            message["forms"] = [
                (form, split_text(key, plural[form], params)) for form in PLURAL_FORMS if form in plural
            ]
        messages.append(message)
    return messages


def signature(message, qualifier=""):
    name = member_name(message["key"])
    if not message["params"]:
        return f"std::string_view {qualifier}{name}() const"
    args = ", ".join(f"{PARAM_TYPES[message['types'][p]]} {p}" for p in message["params"])
    return f"std::string {qualifier}{name}({args}) const"


HEADER_NOTE = "// Generated from l10n/catalogue_en.json by l10n/generate_catalogue.py; do not edit.\n"


def messages_header(messages):
    lines = [HEADER_NOTE, "#pragma once\n",
             "#include <cstdint>", "#include <string>", "#include <string_view>\n",
             '#include "l10n/placeholders.hpp"\n',
             "namespace tandrel::l10n {\n",
             "// One accessor per catalogue key: a constant text is a shared constant,",
             "// a text with placeholders is built on each call.",
             "class L10nMessages {",
             " public:",
             "  virtual ~L10nMessages() = default;\n"]
    for m in messages:
        lines.append(f"  virtual {signature(m)} = 0;")
    lines += ["};\n", "}  // namespace tandrel::l10n", ""]
    return "\n".join(lines)


def en_header(messages):
    lines = [HEADER_NOTE, "#pragma once\n", "#include <string>", "#include <utility>\n",
             '#include "l10n/l10n.hpp"\n',
             "namespace tandrel::l10n {\n",
             "// The English catalogue; every other catalogue falls back to its texts.",
             "class L10nEn : public L10n {",
             " public:",
             '  L10nEn() : L10n("en") {}\n']
    for m in messages:
        lines.append(f"  {signature(m)} override;")
    lines += ["\n protected:",
              "  explicit L10nEn(std::string canonicalLocale) : L10n(std::move(canonicalLocale)) {}",
              "};\n", "}  // namespace tandrel::l10n", ""]
    return "\n".join(lines)


def en_source(messages):
    lines = [HEADER_NOTE, '#include "l10n/l10n_en.hpp"\n', '#include "l10n/placeholders.hpp"', '#include "l10n/plural.hpp"\n',
             "namespace tandrel::l10n {\n"]
    for m in messages:
        lines.append(signature(m, "L10nEn::") + " {")
        if "text" in m and not m["params"]:
            lines.append(f"  return {cpp_literal(m['text'])};")
        elif "text" in m:
            lines.append(f"  return {build_expression(m['pieces'], m['types'])};")
        else:
            forms = m["forms"]
            flags = ", ".join(f".{form} = true" for form, _ in forms if form != "other")
            lines.append(f"  switch (pluralCategory(canonicalLocale(), {m['count']}, {{{flags}}})) {{")
            for form, pieces in forms:
                label = "    default:" if form == "other" else f"    case PluralCategory::{form}:"
                lines.append(label)
                lines.append(f"      return {build_expression(pieces, m['types'])};")
            lines.append("  }")
        lines.append("}\n")
    lines += ["}  // namespace tandrel::l10n", ""]
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        messages = load(argv[1])
    except (CatalogueError, json.JSONDecodeError, OSError) as e:
        print(f"{argv[1]}: {e}", file=sys.stderr)
        return 1
    out = os.path.join(argv[2], "l10n")
    write_if_changed(os.path.join(out, "l10n_messages.hpp"), messages_header(messages))
    write_if_changed(os.path.join(out, "l10n_en.hpp"), en_header(messages))
    write_if_changed(os.path.join(out, "l10n_en.cpp"), en_source(messages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
