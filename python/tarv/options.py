"""The request options, checked by name and type before anything is sent.
Which options there are, their types and which engine takes which come from
one table (src/protocol/options.toml, written out as tarv._option_table); the
values an engine cannot use are the server's to refuse (a dead result with
the reason bad-option)."""
from __future__ import annotations

import re
from typing import Callable, Dict, Iterable, Mapping, Optional, Tuple, Union

from ._option_table import TABLE, OptionSpec, Reading

Text = Union[str, bytes]
HeadersArg = Union[Mapping[str, str], Iterable[Tuple[str, str]]]
OptionValue = Union[bool, int, str, bytes]

SPECS: Dict[str, OptionSpec] = {spec.key: spec for spec in TABLE}
OPTIONS = frozenset(SPECS)

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+\Z")


def reading(engine: str, key: str) -> Optional[Reading]:
    """How `engine` reads option `key`: its rule and the rule's choices
    (None for an engine or an option the table does not know)."""
    spec = SPECS.get(key)
    return dict(spec.readings).get(engine) if spec is not None else None


def takes(engine: str, key: str) -> bool:
    """Whether a request to `engine` may give option `key` (an engine the
    table does not know is taken to take every option)."""
    found = reading(engine, key)
    return found is None or found.rule != "refuse"


def choices(engine: str, key: str) -> Tuple[str, ...]:
    """The values `engine` takes for option `key` when its rule lists them;
    () when any value of the option's type will do."""
    found = reading(engine, key)
    return found.choices if found is not None else ()


def _bool(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError("option %r must be a bool, not %s" % (name, type(value).__name__))
    return value


def _int(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("option %r must be an int, not %s" % (name, type(value).__name__))
    if not INT_MIN <= value <= INT_MAX:
        raise ValueError("option %r must be within %d..%d, not %d" % (name, INT_MIN, INT_MAX, value))
    return value


def _text(name: str, value: object) -> Text:
    if not isinstance(value, (str, bytes)):
        raise TypeError("option %r must be str or bytes, not %s" % (name, type(value).__name__))
    if (isinstance(value, str) and "\0" in value) or (isinstance(value, bytes) and b"\0" in value):
        raise ValueError("option %r must not contain a NUL character" % name)
    return value


def _lines(name: str, value: object) -> str:
    """Header lines from a mapping or (name, value) pairs."""
    if isinstance(value, Mapping):
        pairs: Iterable[object] = value.items()
    elif isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError("option %r must be a mapping or a list of (name, value) pairs, not %s"
                        % (name, type(value).__name__))
    else:
        pairs = value
    lines = []
    for pair in pairs:
        if not (isinstance(pair, tuple) or isinstance(pair, list)) or len(pair) != 2:
            raise TypeError("option %r must hold (name, value) pairs, not %r" % (name, pair))
        header, text = pair
        if not isinstance(header, str) or not isinstance(text, str):
            raise TypeError("option %r must hold str names and values, not %r" % (name, pair))
        if not _TOKEN.match(header):
            raise ValueError("option %r has a bad header name: %r" % (name, header))
        if any(c in text for c in "\r\n\0"):
            raise ValueError("option %r has a line break or NUL in the value of %r" % (name, header))
        lines.append("%s: %s" % (header, text.strip(" \t")))
    return "\n".join(lines)


def _token(name: str, value: object) -> str:
    """An HTTP method name, in capitals."""
    if not isinstance(value, str):
        raise TypeError("option %r must be a str, not %s" % (name, type(value).__name__))
    if not _TOKEN.match(value):
        raise ValueError("option %r must be an HTTP method name, not %r" % (name, value))
    return value.upper()


# A checker for each type, and for each form of a string option.
_CHECKS: Dict[str, Callable[[str, object], OptionValue]] = {
    "bool": _bool, "int": _int, "string": _text, "list": _text, "lines": _lines, "token": _token,
}


def check_options(given: Mapping[str, object], caller: str = "fetch",
                  engine: Optional[str] = None) -> Dict[str, OptionValue]:
    """The options for Push: each checked by its name; an unknown name is a
    TypeError naming it, a value of the wrong type a TypeError (ValueError
    when only its value is wrong) naming the option. With `engine`, an
    option that engine does not take is a ValueError naming both."""
    options: Dict[str, OptionValue] = {}
    for name, value in given.items():
        spec = SPECS.get(name)
        if spec is None:
            raise TypeError("%s() got an unexpected keyword argument %r" % (caller, name))
        options[name] = _CHECKS[spec.form or spec.type](name, value)
        if engine is not None and not takes(engine, name):
            raise ValueError("option %r is not taken by the %s engine" % (name, engine))
    return options


def keep_for(timeout: float) -> int:
    """The engine's time limit (keep, milliseconds) for a time-out in seconds."""
    return max(1, min(INT_MAX, int(timeout * 1000)))

