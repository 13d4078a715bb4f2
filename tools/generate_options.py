#!/usr/bin/python3
"""Makes the files that list the request options from their one table,
src/protocol/options.toml: the C++ option tags of the client, the server's
decoded options and the rules of its engines, Python's table of the options,
the options of the modules' type stubs and the options reference.

    tools/generate_options.py          write every generated file
    tools/generate_options.py --check  write nothing; list the files that
                                       differ from the table, exit 1 if any

Needs Python 3.11 (tomllib): Debian's /usr/bin/python3."""
from __future__ import annotations

import argparse
import difflib
import re
import sys
import textwrap
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
TABLE = "src/protocol/options.toml"
SELF = "tools/generate_options.py"
INT_MIN, INT_MAX = -(2**31), 2**31 - 1
KEY = re.compile(r"[a-z][a-z0-9]*\Z")
TAG = re.compile(r"[A-Z][A-Za-z0-9]*\Z")
ENGINE = re.compile(r"[a-z][a-z0-9]*\Z")
# The block of the stubs that the table writes, between these two lines.
STUB_BEGIN = "# Request options: generated from %s by %s; edit the table, not this block." % (TABLE, SELF)
STUB_END = "# End of the generated request options."
GENERATED = "// Generated from %s by %s:\n// edit the table, not this file." % (TABLE, SELF)

# What each rule may apply to: the option's type (and form), whether it may
# be one that always travels or one that travels when given, and whether it
# takes choices. The rules' meaning is the table's [rules]; their code is in
# server/engines/Options.cpp.
RULES: Dict[str, Dict[str, Any]] = {
    "value": {"types": {"bool", "int", "string"}},
    "ignore": {"types": {"bool", "int", "string"}, "always": True},
    "refuse": {"types": {"bool", "int", "string"}, "always": False},
    "milliseconds": {"types": {"int"}},
    "header-value": {"types": {"string"}, "forms": {""}},
    "one-of": {"types": {"string"}, "forms": {"", "token"}, "choices": True},
    "some-of": {"types": {"string"}, "forms": {"list"}, "choices": True},
    "body": {"types": {"string"}, "forms": {""}},
}
FORMS = {"lines", "list", "token"}


def rule_enum(rule: str) -> str:
    """The C++ enumerator of a rule: "one-of" is OptionRule::OneOf."""
    return "".join(part.capitalize() for part in rule.split("-"))


class TableError(Exception):
    pass


@dataclass
class Reading:
    rule: str
    choices: Tuple[str, ...]
    doc: str


@dataclass
class Option:
    key: str
    tag: str
    type: str
    form: str
    default: Any  # None: travels only when given
    help: str
    readings: Dict[str, Reading] = field(default_factory=dict)

    @property
    def always(self) -> bool:
        return self.default is not None


@dataclass
class Table:
    engines: Tuple[str, ...]
    generated: Tuple[str, ...]
    types: Dict[str, str]
    forms: Dict[str, str]
    rules: Dict[str, str]
    options: List[Option]


def load(path: Path) -> Table:
    """The table, checked: TableError naming what is wrong."""
    with path.open("rb") as source:
        data = tomllib.load(source)
    engines = tuple(data.get("engines", ()))
    if not engines or any(not isinstance(e, str) or not ENGINE.match(e) for e in engines):
        raise TableError("engines must be a list of lower-case engine names")
    if len(set(engines)) != len(engines):
        raise TableError("an engine is listed twice")
    types = data.get("types", {})
    if set(types) != {"bool", "int", "string"}:
        raise TableError("[types] must describe bool, int and string")
    forms = data.get("forms", {})
    if set(forms) != FORMS:
        raise TableError("[forms] must describe %s" % ", ".join(sorted(FORMS)))
    rules = data.get("rules", {})
    if set(rules) != set(RULES):
        raise TableError("[rules] must describe exactly the rules %s" % ", ".join(RULES))
    options: List[Option] = []
    for entry in data.get("option", ()):
        options.append(load_option(entry, engines))
    if not options:
        raise TableError("no options")
    for kind, attribute in (("key", "key"), ("tag", "tag")):
        seen = [getattr(option, attribute) for option in options]
        twice = {name for name in seen if seen.count(name) > 1}
        if twice:
            raise TableError("%s given twice: %s" % (kind, ", ".join(sorted(twice))))
    firsts = [option.always for option in options]
    if firsts != sorted(firsts, reverse=True):
        raise TableError("the options with a default (those every request carries) must come first")
    return Table(engines, tuple(data.get("generated", ())), types, forms, rules, options)


def load_option(entry: Dict[str, Any], engines: Tuple[str, ...]) -> Option:
    key = entry.get("key", "")
    if not isinstance(key, str) or not KEY.match(key):
        raise TableError("option key %r: lower-case letters and digits only" % (key,))
    where = "option %s" % key
    tag = entry.get("tag", "")
    if not isinstance(tag, str) or not TAG.match(tag):
        raise TableError("%s: tag %r is not a C++ type name" % (where, tag))
    kind = entry.get("type")
    if kind not in ("bool", "int", "string"):
        raise TableError("%s: type must be bool, int or string, not %r" % (where, kind))
    form = entry.get("form", "")
    if form and (kind != "string" or form not in FORMS):
        raise TableError("%s: form %r (only a string has a form: %s)" % (where, form, ", ".join(sorted(FORMS))))
    default = entry.get("default")
    if default is not None:
        check_default(where, kind, default)
    help_text = entry.get("help", "")
    if not isinstance(help_text, str) or not help_text:
        raise TableError("%s: help missing" % where)
    option = Option(key, tag, kind, form, default, help_text)
    extra = set(entry) - {"key", "tag", "type", "form", "default", "help"} - set(engines)
    if extra:
        raise TableError("%s: unknown entries %s (engines are %s)" % (where, ", ".join(sorted(extra)),
                                                                     ", ".join(engines)))
    for engine in engines:
        if engine not in entry:
            raise TableError("%s: no [option.%s]: every engine's reading must be written" % (where, engine))
        option.readings[engine] = load_reading("%s, engine %s" % (where, engine), option, entry[engine])
    return option


def check_default(where: str, kind: str, default: Any) -> None:
    if kind == "bool" and not isinstance(default, bool):
        raise TableError("%s: default must be true or false" % where)
    if kind == "int" and (isinstance(default, bool) or not isinstance(default, int)
                          or not INT_MIN <= default <= INT_MAX):
        raise TableError("%s: default must be a 32-bit whole number" % where)
    if kind == "string" and (not isinstance(default, str) or "\0" in default):
        raise TableError("%s: default must be a text without NUL" % where)


def load_reading(where: str, option: Option, data: Dict[str, Any]) -> Reading:
    extra = set(data) - {"rule", "choices", "doc"}
    if extra:
        raise TableError("%s: unknown entries %s" % (where, ", ".join(sorted(extra))))
    rule = data.get("rule")
    if rule not in RULES:
        raise TableError("%s: rule %r is not one of %s" % (where, rule, ", ".join(RULES)))
    allowed = RULES[rule]
    if option.type not in allowed["types"] or option.form not in allowed.get("forms", {"", *FORMS}):
        raise TableError("%s: rule %s does not apply to %s" % (
            where, rule, "the form " + option.form if option.form else "the type " + option.type))
    if "always" in allowed and allowed["always"] != option.always:
        raise TableError("%s: rule %s applies only to options %s" % (
            where, rule, "every request carries" if allowed["always"] else "that travel when given"))
    choices = data.get("choices", [])
    if bool(choices) != bool(allowed.get("choices")):
        raise TableError("%s: choices go with the rules one-of and some-of, and those need them" % where)
    if any(not isinstance(c, str) or not c or any(ch in c for ch in ",\0\r\n\"\\") for c in choices):
        raise TableError("%s: choices must be plain non-empty words" % where)
    if rule == "some-of" and any(c != c.lower() or c != c.strip() for c in choices):
        raise TableError("%s: the choices of some-of are written in lower case" % where)
    doc = data.get("doc", "")
    if not isinstance(doc, str) or not doc or "|" in doc or "\n" in doc:
        raise TableError("%s: doc must be one line of Markdown without |" % where)
    return Reading(rule, tuple(choices), doc)


# --- C++ ---------------------------------------------------------------------

def cpp_text(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def mpl_key(key: str) -> str:
    """The key as boost::mpl::string characters, four to an element."""
    return ", ".join("'%s'" % key[i:i + 4] for i in range(0, len(key), 4))


def mpl_vector(names: List[str], indent: str) -> Tuple[str, str]:
    """A boost::mpl::vector of `names` (the numbered form past the plain
    vector's 20 elements) and the header it needs."""
    if len(names) <= 20:
        kind, header = "boost::mpl::vector", "boost/mpl/vector.hpp"
    elif len(names) <= 50:
        size = (len(names) + 9) // 10 * 10
        kind, header = "boost::mpl::vector%d" % len(names), "boost/mpl/vector/vector%d.hpp" % size
    else:
        raise TableError("more than 50 options: boost::mpl has no vector that long")
    return wrap_list(kind + "<", names, ">", indent), header


def wrap_list(opening: str, items: List[str], closing: str, indent: str, width: int = 120) -> str:
    """`opening` items `closing`, broken as clang-format breaks a template
    argument list that does not fit: continuation lines aligned after the
    opening bracket."""
    one = opening + ", ".join(items) + closing
    if len(indent) + len(one) <= width:
        return one
    lines, line = [], opening
    column = len(indent) + len(opening)
    for i, item in enumerate(items):
        piece = item + (", " if i + 1 < len(items) else closing)
        if line != opening and len(indent) + len(line) + len(piece.rstrip()) > width:
            lines.append(line.rstrip())
            line = " " * (column - len(indent))
        line += piece
    lines.append(line)
    return ("\n" + indent).join(lines)


def cpp_comment(text: str, indent: str = "", width: int = 120) -> str:
    """`text` as // comment lines of at most `width` columns."""
    words = text.split()
    lines, line = [], ""
    for word in words:
        if line and len(indent) + 3 + len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = word if not line else line + " " + word
    if line:
        lines.append(line)
    return "\n".join(indent + "// " + line for line in lines)


def cpp_default(option: Option) -> str:
    if option.type == "bool":
        return "true" if option.default else "false"
    if option.type == "int":
        return str(option.default)
    return "std::string(%s)" % cpp_text(option.default) if option.default else "std::string()"


NATIVE = {"bool": "bool", "int": "int", "string": "std::string"}


def client_header(table: Table) -> str:
    always = [o for o in table.options if o.always]
    given = [o for o in table.options if not o.always]
    out = [
        "// The request options: tag types carrying each option's key and value type.",
        GENERATED,
        "//",
        "// Those of List (the options with a default), in their fixed order, always",
        "// travel, at their defaults when the caller gives none; those of Extensions",
        "// only when given. The same lists drive the request record (text in shared",
        "// memory) and the Python conversion (dict to typed map).",
        "#pragma once",
        "// The generator lays this file out:",
        "// clang-format off",
        "",
        "#include <string>",
        "",
    ]
    known_header = mpl_vector([o.tag for o in table.options], "")[1]
    includes = {"boost/any.hpp", "boost/mpl/string.hpp", "boost/mpl/vector.hpp", "boost/unordered_map.hpp",
                known_header}
    out += ["#include <%s>" % header for header in sorted(includes)]
    out += [
        "",
        "namespace Tarv {",
        "namespace Browser {",
        "",
        "// The caller's option map: key -> bool, int or std::string per the tag.",
        "using RequestOptions = boost::unordered_map<std::string, boost::any>;",
        "",
        "namespace Option {",
        "",
        "template <class KeyT, class ValueT>",
        "struct Tag {",
        "    using key = KeyT;     // boost::mpl::string; text by boost::mpl::c_str",
        "    using type = ValueT;  // native value type",
        "};",
        "",
    ]
    for option in always:
        native = NATIVE[option.type]
        out.append(cpp_comment("%s: %s" % (option.key, option.help)))
        out.append("struct %s : Tag<boost::mpl::string<%s>, %s> {" % (option.tag, mpl_key(option.key), native))
        out.append("    static %s Default() { return %s; }" % (native, cpp_default(option)))
        out.append("};")
    out.append("")
    out.append("using List = %s;" % mpl_vector([o.tag for o in always], "             ")[0])
    out += [
        "",
        "// Options a request carries only when its caller gives them (they have no",
        "// default): a server that does not know them never sees their keys otherwise.",
    ]
    for option in given:
        out.append(cpp_comment("%s: %s" % (option.key, option.help)))
        out.append("struct %s : Tag<boost::mpl::string<%s>, %s> {};" % (option.tag, mpl_key(option.key),
                                                                      NATIVE[option.type]))
    out.append("")
    out.append("using Extensions = %s;" % mpl_vector([o.tag for o in given], "                   ")[0])
    out += [
        "",
        "// Every option a request record carries into the option map.",
        "using Known = %s;" % mpl_vector([o.tag for o in table.options], "              ")[0],
        "",
        "}  // namespace Option",
        "}  // namespace Browser",
        "}  // namespace Tarv",
        "// clang-format on",
        "",
    ]
    return "\n".join(out)


def decoded_type(option: Option) -> str:
    if option.type == "bool":
        return "bool"
    if option.type == "int":
        return "std::int32_t"
    if option.form == "lines":
        return "std::vector<Browser::HeaderLine>"
    if option.form == "list":
        return "std::vector<std::string>"
    return "std::string"


def choices_name(option: Option, engine: str) -> str:
    return "k%s%sChoices" % (option.tag, engine[0].upper() + engine[1:])


def server_header(table: Table) -> str:
    out = [
        "// A request's options as the engines read them, and how each engine reads",
        "// each option: engines/Options.hpp decodes a request's options into a",
        "// PageOptions by these rules; engines/Options.cpp writes each rule once.",
        GENERATED,
        "#pragma once",
        "// The generator lays this file out:",
        "// clang-format off",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string>",
        "#include <string_view>",
        "#include <vector>",
        "",
        '#include "protocol/Details.hpp"',
        "",
        "namespace Tarv {",
        "namespace Server {",
        "",
        "// A request's options, each decoded from its text once, when the server takes",
        "// the request. An option is empty when the request does not give it (the",
        "// client always sends those with a default) or the engine ignores it.",
        "struct PageOptions {",
    ]
    for option in table.options:
        out.append(cpp_comment("%s: %s" % (option.key, option.help), "    "))
        out.append("    std::optional<%s> %s;" % (decoded_type(option), option.key))
    out += [
        "};",
        "",
        "namespace detail {",
        "",
        "// The engines the rules are written for, in the order of OptionEntry::rules.",
        "constexpr std::string_view kOptionEngines[] = {%s};" % ", ".join(cpp_text(e) for e in table.engines),
        "constexpr std::size_t kOptionEngineCount = %d;" % len(table.engines),
        "",
        "// How an engine reads an option (the table's [rules]).",
        "enum class OptionRule { %s };" % ", ".join(rule_enum(rule) for rule in RULES),
        "",
        "// The choices of the rules one-of and some-of.",
        "class OptionChoices {",
        "public:",
        "    constexpr OptionChoices() = default;",
        "    template <std::size_t N>",
        "    constexpr OptionChoices(const std::string_view (&list)[N]) : first(list), count(N) {}",
        "    constexpr const std::string_view* begin() const { return first; }",
        "    constexpr const std::string_view* end() const { return first + count; }",
        "",
        "private:",
        "    const std::string_view* first = nullptr;",
        "    std::size_t count = 0;",
        "};",
        "",
        "struct OptionReading {",
        "    OptionRule rule;",
        "    OptionChoices choices;",
        "};",
        "",
        "struct OptionEntry {",
        "    const char* key;",
        "    bool always;  // every request carries it (it has a default)",
        "    OptionReading rules[kOptionEngineCount];",
        "};",
        "",
    ]
    for option in table.options:
        for engine in table.engines:
            reading = option.readings[engine]
            if reading.choices:
                out.append(wrap_list("constexpr std::string_view %s[] = {" % choices_name(option, engine),
                                     [cpp_text(c) for c in reading.choices], "};", ""))
    out += ["", "constexpr OptionEntry kOptionEntries[] = {"]
    for option in table.options:
        readings = []
        for engine in table.engines:
            reading = option.readings[engine]
            enum = "OptionRule::" + rule_enum(reading.rule)
            readings.append("{%s, %s}" % (enum, choices_name(option, engine) if reading.choices else "{}"))
        out.append("    " + wrap_list("{%s, %s, {" % (cpp_text(option.key), "true" if option.always else "false"),
                             readings, "}},", "    "))
    out += [
        "};",
        "",
        "// Calls visit(entry, field) for every option, in the table's order, with",
        "// its entry in kOptionEntries and its field of `options`.",
        "template <class Options, class Visit>",
        "void VisitOptions(Options& options, Visit&& visit) {",
    ]
    for index, option in enumerate(table.options):
        out.append("    visit(kOptionEntries[%d], options.%s);" % (index, option.key))
    out += [
        "}",
        "",
        "}  // namespace detail",
        "}  // namespace Server",
        "}  // namespace Tarv",
        "// clang-format on",
        "",
    ]
    return "\n".join(out)


# --- Python ------------------------------------------------------------------

def py_str(text: str) -> str:
    """A Python string literal in double quotes."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def py_value(value: Any) -> str:
    return py_str(value) if isinstance(value, str) else repr(value)


def py_tuple(items: Tuple[str, ...]) -> str:
    if len(items) == 1:
        return "(%s,)" % py_str(items[0])
    return "(%s)" % ", ".join(py_str(item) for item in items)


def python_table(table: Table) -> str:
    out = [
        '"""The request options as %s gives them: each option\'s key,' % TABLE,
        "type, form, default and its rule and choices per engine. Generated by",
        '%s: edit the table, not this file."""' % SELF,
        "from __future__ import annotations",
        "",
        "from typing import NamedTuple, Tuple, Union",
        "",
        "",
        "class Reading(NamedTuple):",
        '    """How one engine reads an option: its rule and the rule\'s choices."""',
        "    rule: str",
        "    choices: Tuple[str, ...]",
        "",
        "",
        "class OptionSpec(NamedTuple):",
        '    """One request option. default None: it travels only when given."""',
        "    key: str",
        "    type: str  # bool, int or string",
        "    form: str  # of a string: lines, list, token or \"\"",
        "    default: Union[bool, int, str, None]",
        "    readings: Tuple[Tuple[str, Reading], ...]  # (engine, reading) for every engine",
        "    help: str",
        "",
        "",
        "ENGINES = %s" % py_tuple(table.engines),
        "",
        "TABLE: Tuple[OptionSpec, ...] = (",
    ]
    for option in table.options:
        out.append("    OptionSpec(%s, (" % ", ".join(
            py_value(v) for v in (option.key, option.type, option.form, option.default)))
        for engine in table.engines:
            reading = option.readings[engine]
            out.append("        (%s, Reading(%s, %s))," % (py_str(engine), py_str(reading.rule),
                                                          py_tuple(reading.choices)))
        out.append("    ), %s)," % py_str(option.help))
    out += [")", ""]
    return "\n".join(out)


def stub_block(table: Table) -> str:
    out = [STUB_BEGIN, "class Options(TypedDict, total=False):",
           '    """The request options Push takes: those with a default travel at it when not given, the others only when given."""']
    for option in table.options:
        kind = {"bool": "bool", "int": "int", "string": "Text"}[option.type]
        out.append("    %s: %s" % (option.key, kind))
        default = "" if option.always else " Sent only when given."
        if option.always:
            default = " Default %s." % py_literal(option.default)
        out.append('    """%s%s"""' % (option.help.replace("`", ""), default))
    out.append(STUB_END)
    return "\n".join(out)


def py_literal(value: Any) -> str:
    return repr(value) if not isinstance(value, str) else '"%s"' % value


def stub_file(table: Table, current: str) -> str:
    begin, end = current.find(STUB_BEGIN), current.find(STUB_END)
    if begin < 0 or end < begin:
        raise TableError("src/module/stubs/Bridge.pyi.in lacks the lines %r and %r" % (STUB_BEGIN, STUB_END))
    return current[:begin] + stub_block(table) + current[end + len(STUB_END):]


# --- docs/options.md ---------------------------------------------------------

def md_value(option: Option) -> str:
    if not option.always:
        return "not sent"
    if option.type == "bool":
        return "`True`" if option.default else "`False`"
    if option.type == "string":
        return '`""`' if not option.default else "`%s`" % option.default
    return "`%d`" % option.default


def md_type(option: Option) -> str:
    return option.type + (" (%s)" % option.form if option.form else "")


def md_reading(reading: Reading) -> str:
    text = reading.doc
    if reading.rule not in ("value", "ignore"):
        text += " *(rule [%s](#rules)" % reading.rule
        if reading.choices:
            text += ": %s" % ", ".join("`%s`" % c for c in reading.choices)
        text += ")*"
    return text


NUMBERS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve")


def number(count: int) -> str:
    return NUMBERS[count] if count < len(NUMBERS) else str(count)


def paragraph(text: str, width: int = 78) -> List[str]:
    return textwrap.wrap(text, width, break_long_words=False, break_on_hyphens=False)


def codes(options: List[Option]) -> str:
    return ", ".join("`%s`" % option.key for option in options)


def options_doc(table: Table) -> str:
    always = [o for o in table.options if o.always]
    given = [o for o in table.options if not o.always]
    engines = table.engines
    out = ["# Request options", "",
           "<!-- Generated from %s by %s: edit the table, not this file. -->" % (TABLE, SELF), ""]
    out += paragraph(
        "What a request asks of the engine beyond its URL. In Python they are the keyword arguments of "
        "`tarv.fetch`, `tarv.render` and `AsyncClient.get`, the keys of a Scrapy request's `meta[\"tarv\"]` "
        "and the `options` dict of the modules' `Push`. The %s options with a default (%s) travel with every "
        "request, at their default when the caller gives none; an engine that has no use for one of them "
        "ignores it. The others (%s) travel only when given, and an engine that cannot honour one refuses "
        "the request." % (number(len(always)), codes(always), codes(given)))
    out += ["", "| option | type | default | what it asks for |", "|---|---|---|---|"]
    for option in table.options:
        out.append("| `%s` | %s | %s | %s |" % (option.key, md_type(option), md_value(option), option.help))
    out += ["", "## What each engine does with them", "",
            "| option | %s |" % " | ".join(engines), "|---|" + "---|" * len(engines)]
    for option in table.options:
        out.append("| `%s` | %s |" % (option.key, " | ".join(md_reading(option.readings[e]) for e in engines)))
    out += [""]
    out += paragraph("An option an engine reads follows its rule (below); one it ignores is not looked at. "
                     "The script engine (`script://` URLs, for tests and benchmarks) reads every option as "
                     "sent: `script://echo/...` lists the options it was given.")
    out += ["", "## Rules", ""]
    out += paragraph("How an engine reads an option. A value its rule refuses gives a dead result (see Errors).")
    out += [""]
    for rule, text in table.rules.items():
        out += bullet("`%s`: %s" % (rule, text))
    out += ["", "## Types", ""]
    for kind, text in table.types.items():
        out += bullet("%s: %s" % (kind, text))
    out += ["", "Forms of a string option:", ""]
    for form, text in table.forms.items():
        out += bullet("%s: %s" % (form, text))
    out += ["", "## Errors", ""]
    out += paragraph(
        "Before anything is sent, the package `tarv` checks each option by its name and type: an unknown name "
        "is a `TypeError` naming it (`fetch() got an unexpected keyword argument 'cookies'`), a value of the "
        "wrong type a `TypeError` (`option 'keep' must be an int, not str`), a value of the right type that "
        "cannot travel a `ValueError` (an int outside the 32-bit range, a NUL in a text, a bad header name or "
        "a line break in a header value, a method that is not an HTTP token), and an option that travels only "
        "when given, for an engine that does not take it, a `ValueError` (`option 'redirect' is not taken by "
        "the render engine`).")
    out += [""]
    out += paragraph(
        "The server decodes a request's options once, when it takes the request, by the rules above. A value "
        "it cannot use (one its rule refuses, a text that is not of the option's type, header lines it cannot "
        "read, an option the engine does not take, a name that is no option) gives a dead result with the "
        "reason `bad-option` and a message naming the option (`bad option keep: -1 is negative`); nothing is "
        "sent to the site. In Python that is `tarv.DeadResult` (`reason` \"bad-option\"); the modules' `Pop` "
        "raises RuntimeError \"Server sent dead result.\".")
    out += ["", "## Adding an option", ""]
    steps = [
        "Add its entry to `%s`: key, tag, type, form, default (none for an option that travels only when "
        "given), help, and every engine's rule and doc." % TABLE,
        "Run `/usr/bin/python3 %s`: it rewrites %s." % (SELF, ", ".join("`%s`" % p for p in table.generated)),
        "Write what each engine that reads it does with `PageOptions::<key>` (the server has decoded and "
        "checked it by then).",
        "Test it; the `options_generated` test fails while a generated file differs from the table.",
    ]
    for n, step in enumerate(steps, 1):
        lines = paragraph(step, 75)
        out += ["%d. %s" % (n, lines[0])] + ["   " + line for line in lines[1:]]
    out.append("")
    return "\n".join(out)


def bullet(text: str) -> List[str]:
    lines = paragraph(text, 76)
    return ["- " + lines[0]] + ["  " + line for line in lines[1:]]


# --- main ----------------------------------------------------------------------

Outputs = Dict[str, Callable[[Table, str], str]]
OUTPUTS: Outputs = {
    "src/protocol/Options.hpp": lambda table, current: client_header(table),
    "server/engines/OptionTable.hpp": lambda table, current: server_header(table),
    "python/tarv/_option_table.py": lambda table, current: python_table(table),
    "src/module/stubs/Bridge.pyi.in": stub_file,
    "docs/options.md": lambda table, current: options_doc(table),
}


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="write nothing; fail when a file differs")
    parser.add_argument("--root", type=Path, default=ROOT, help="the source tree (default: this script's)")
    args = parser.parse_args(argv)
    try:
        table = load(args.root / TABLE)
        if set(table.generated) != set(OUTPUTS):
            raise TableError("generated must list exactly %s" % ", ".join(OUTPUTS))
        differ = []
        for path, make in OUTPUTS.items():
            target = args.root / path
            current = target.read_text(encoding="utf-8") if target.exists() else ""
            wanted = make(table, current)
            if wanted == current:
                continue
            differ.append(path)
            if args.check:
                sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), wanted.splitlines(True),
                                                           path + " (in the tree)", path + " (from the table)"))
            else:
                target.write_text(wanted, encoding="utf-8")
                print("wrote %s" % path)
    except (TableError, OSError, tomllib.TOMLDecodeError) as error:
        print("%s: %s" % (TABLE, error), file=sys.stderr)
        return 2
    if args.check and differ:
        print("differ from %s: %s (run %s)" % (TABLE, ", ".join(differ), SELF), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
