"""The request options, checked by name and type before anything is sent."""
from __future__ import annotations

import re
from typing import Dict, Iterable, Mapping, Tuple, Union

Text = Union[str, bytes]
HeadersArg = Union[Mapping[str, str], Iterable[Tuple[str, str]]]
OptionValue = Union[bool, int, str, bytes]

BOOL_OPTIONS = frozenset({"snapshot", "coordinate", "lumo", "redirect"})
INT_OPTIONS = frozenset({"keep", "delay"})
TEXT_OPTIONS = frozenset({"post", "script", "cookie", "disable"})
OPTIONS = BOOL_OPTIONS | INT_OPTIONS | TEXT_OPTIONS | {"headers", "method"}

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+\Z")


def _text(name: str, value: object) -> Text:
    if not isinstance(value, (str, bytes)):
        raise TypeError("option %r must be str or bytes, not %s" % (name, type(value).__name__))
    if (isinstance(value, str) and "\0" in value) or (isinstance(value, bytes) and b"\0" in value):
        raise ValueError("option %r must not contain a NUL character" % name)
    return value


def _header_lines(value: object) -> str:
    if isinstance(value, Mapping):
        pairs: Iterable[object] = value.items()
    elif isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError("option 'headers' must be a mapping or a list of (name, value) pairs, not %s"
                        % type(value).__name__)
    else:
        pairs = value
    lines = []
    for pair in pairs:
        if not (isinstance(pair, tuple) or isinstance(pair, list)) or len(pair) != 2:
            raise TypeError("option 'headers' must hold (name, value) pairs, not %r" % (pair,))
        name, text = pair
        if not isinstance(name, str) or not isinstance(text, str):
            raise TypeError("option 'headers' must hold str names and values, not %r" % (pair,))
        if not _TOKEN.match(name):
            raise ValueError("option 'headers' has a bad header name: %r" % name)
        if any(c in text for c in "\r\n\0"):
            raise ValueError("option 'headers' has a line break or NUL in the value of %r" % name)
        lines.append("%s: %s" % (name, text.strip(" \t")))
    return "\n".join(lines)


def check_options(given: Mapping[str, object], caller: str = "fetch") -> Dict[str, OptionValue]:
    """The options for Push: each checked by its name; an unknown name is a
    TypeError naming it, a value of the wrong type a TypeError (ValueError
    when only its value is wrong) naming the option."""
    options: Dict[str, OptionValue] = {}
    for name, value in given.items():
        if name not in OPTIONS:
            raise TypeError("%s() got an unexpected keyword argument %r" % (caller, name))
        if name in BOOL_OPTIONS:
            if not isinstance(value, bool):
                raise TypeError("option %r must be a bool, not %s" % (name, type(value).__name__))
            options[name] = value
        elif name in INT_OPTIONS:
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError("option %r must be an int, not %s" % (name, type(value).__name__))
            if not INT_MIN <= value <= INT_MAX:
                raise ValueError("option %r must be within %d..%d, not %d" % (name, INT_MIN, INT_MAX, value))
            options[name] = value
        elif name in TEXT_OPTIONS:
            options[name] = _text(name, value)
        elif name == "headers":
            options[name] = _header_lines(value)
        else:  # method
            if not isinstance(value, str):
                raise TypeError("option 'method' must be a str, not %s" % type(value).__name__)
            if not _TOKEN.match(value):
                raise ValueError("option 'method' must be an HTTP method name, not %r" % value)
            options[name] = value.upper()
    return options


def keep_for(timeout: float) -> int:
    """The engine's time limit (keep, milliseconds) for a time-out in seconds."""
    return max(1, min(INT_MAX, int(timeout * 1000)))
