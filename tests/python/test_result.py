"""The Result class built from Python."""
import pytest


def test_snapshot_keeps_nul_bytes(bridge):
    r = bridge.Result("u", "lm", "src", b"ab\0cd", 5)
    assert (r.url, r.lastModified, r.src, r.snapshot) == ("u", "lm", "src", b"ab\0cd")


def test_snapshot_size_takes_the_first_bytes(bridge):
    assert bridge.Result("u", "", "", b"abcd", 2).snapshot == b"ab"


def test_keywords_and_text_types(bridge):
    r = bridge.Result(_url=b"u\0cut", _lastModified="x", _src="s\0t", _snapshot="é", _snapshotSize=2)
    assert (r.url, r.src, r.snapshot) == ("u", "s", "é".encode())


def test_none_snapshot_with_size_zero_is_empty(bridge):
    assert bridge.Result("u", "", "", None, 0).snapshot == b""


@pytest.mark.parametrize("args", [
    (None, "", "", b"", 0), ("", None, "", b"", 0), ("", "", None, b"", 0), ("", "", "", None, 1),
], ids=["url", "lastModified", "src", "snapshot-with-size"])
def test_none_for_text_is_a_runtime_error(bridge, args):
    with pytest.raises(RuntimeError):
        bridge.Result(*args)


def test_size_beyond_the_snapshot_is_a_value_error(bridge):
    with pytest.raises(ValueError) as error:
        bridge.Result("", "", "", b"abc", 4)
    assert str(error.value) == "Result: _snapshotSize 4 exceeds the 3 bytes of _snapshot"


def test_attributes_are_read_only(bridge):
    r = bridge.Result("u", "", "", b"", 0)
    with pytest.raises(AttributeError):
        r.url = "other"


def test_module_attributes_in_their_order(bridge):
    names = [n for n in vars(bridge) if not n.startswith("__")]
    assert names == ["Result", "ConfigLogger", "Pop", "Push", "LastPushFailure", "RaiseBound", "Bound", "ForwardLog",
                     "SetLogLevel", "ServerNames", "_registry"]


def test_response_details_default_to_none_came(bridge):
    r = bridge.Result("u", "", "", b"", 0)
    assert (r.status, r.statusLine, r.headers, r.redirects, r.elapsed, r.engine, r.complete, r.reason,
            r.sourceForm, r.removedEncoding) == (0, "", [], [], 0.0, "", True, "", "sent", "")


def test_response_details_by_keyword(bridge):
    r = bridge.Result("u", "", "", b"", 0, _status=404, _statusLine="HTTP/1.1 404 Not Found",
                      _headers=[("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("X-Latin", "caf\xe9")],
                      _redirects=[("http://a.test/old", 301)], _elapsed=1.25, _engine="fetch",
                      _complete=False, _reason="")
    assert r.status == 404
    assert r.statusLine == "HTTP/1.1 404 Not Found"
    assert r.headers == [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("X-Latin", "caf\xe9")]
    assert r.redirects == [("http://a.test/old", 301)]
    assert r.elapsed == 1.25
    assert (r.engine, r.complete, r.reason) == ("fetch", False, "")


def test_source_form_and_removed_encoding_by_keyword(bridge):
    r = bridge.Result("u", "", "", b"", 0, _sourceForm="decoded", _removedEncoding="gzip")
    assert (r.sourceForm, r.removedEncoding) == ("decoded", "gzip")


def test_header_bytes_read_back_as_latin_1(bridge):
    r = bridge.Result("u", "", "", b"", 0, _headers=[(b"X-Raw", b"\xe9\xff")])
    assert r.headers == [("X-Raw", "\xe9\xff")]


@pytest.mark.parametrize("keywords, error, text", [
    ({"_headers": [("only-a-name",)]}, ValueError, "Result: every item of _headers must be a pair"),
    ({"_redirects": [("http://a.test/",)]}, ValueError, "Result: every item of _redirects must be a pair"),
    ({"_elapsed": -1.0}, ValueError, "Result: _elapsed must not be negative"),
    ({"_sourceForm": "raw"}, ValueError,
     'Result: _sourceForm must be "sent", "decoded" or "document", not "raw"'),
], ids=["header", "redirect", "elapsed", "source-form"])
def test_malformed_response_details_are_value_errors(bridge, keywords, error, text):
    with pytest.raises(error) as raised:
        bridge.Result("u", "", "", b"", 0, **keywords)
    assert str(raised.value) == text


def test_response_details_are_read_only(bridge):
    r = bridge.Result("u", "", "", b"", 0, _status=200)
    with pytest.raises(AttributeError):
        r.status = 500
