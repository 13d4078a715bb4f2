"""The crawl's output: WARC files (gzip per record) of one worker process,
rotated at a size. Each page's records are built in memory and appended
with one write, so a process killed between two pages leaves whole records."""
from __future__ import annotations

import io
import json
import os
import socket
import threading
from typing import Any, Dict, List, Optional, Tuple

from warcio.statusandheaders import StatusAndHeaders  # type: ignore[import-untyped]
from warcio.warcwriter import WARCWriter  # type: ignore[import-untyped]

from ..page import Page

DEFAULT_ROTATE_BYTES = 1 << 30
# Header lines that describe the bytes as sent, not the decoded body archived.
_DROPPED = {"content-encoding", "transfer-encoding", "content-length"}


def http_parts(page: Page) -> Tuple[str, str, List[Tuple[str, str]]]:
    """(protocol, status line without it, headers) of a fetched page, its
    headers rewritten to describe the decoded body kept in the archive."""
    protocol, _, rest = page.status_line.strip().partition(" ")
    if not protocol.upper().startswith("HTTP/") or not rest:
        protocol, rest = "HTTP/1.1", "%d" % page.status
    headers = [(name, value) for name, value in page.headers if name.lower() not in _DROPPED]
    headers.append(("Content-Length", str(len(page.body))))
    return protocol, rest, headers


class WarcOutput:
    """WARC files named PREFIX-NNNNN.warc.gz in `directory`; thread-safe."""

    def __init__(self, directory: str, prefix: str, rotate_bytes: int = DEFAULT_ROTATE_BYTES,
                 info: Optional[Dict[str, str]] = None) -> None:
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        self.prefix = prefix
        self.rotate_bytes = max(1, rotate_bytes)
        self.info = dict(info or {})
        self.files: List[str] = []
        self._lock = threading.Lock()
        self._fd = -1
        self._size = 0

    def _open(self) -> None:
        path = os.path.join(self.directory, "%s-%05d.warc.gz" % (self.prefix, len(self.files)))
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | os.O_CLOEXEC, 0o644)
        self.files.append(path)
        self._size = 0
        buffer = io.BytesIO()
        writer = WARCWriter(buffer, gzip=True)
        info = {"software": "tarv.crawl", "format": "WARC File Format 1.1", "hostname": socket.gethostname(),
                **self.info}
        writer.write_record(writer.create_warcinfo_record(os.path.basename(path), info))
        self._append(buffer.getvalue())

    def _append(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            written = os.write(self._fd, view)
            view = view[written:]
        self._size += len(data)

    def write(self, data: bytes) -> str:
        """Appends whole records; returns the file they went to."""
        with self._lock:
            if self._fd < 0 or (self._size + len(data) > self.rotate_bytes and self._size > 0):
                if self._fd >= 0:
                    os.close(self._fd)
                self._open()
            self._append(data)
            return self.files[-1]

    def close(self) -> None:
        with self._lock:
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1

    @property
    def written_files(self) -> List[str]:
        with self._lock:
            return list(self.files)


def page_records(requested: str, page: Page, snapshot: bool = False) -> bytes:
    """The records of one page: `response` for a fetched page, `resource`
    (its DOM as UTF-8) plus `metadata` (status and headers) for a rendered
    one, and a `resource` of type image/png for its snapshot."""
    buffer = io.BytesIO()
    writer = WARCWriter(buffer, gzip=True)
    extra: Dict[str, str] = {}
    if requested != page.url:
        extra["WARC-Tarv-Requested-URI"] = requested
    uri = page.url or requested
    if not page.rendered and page.status > 0:
        protocol, status, headers = http_parts(page)
        record: Any = writer.create_warc_record(
            uri, "response", payload=io.BytesIO(page.body), length=len(page.body),
            http_headers=StatusAndHeaders(status, headers, protocol=protocol), warc_headers_dict=extra)
        writer.write_record(record)
        return buffer.getvalue()
    kind = "text/html; charset=utf-8" if page.rendered else (page.header("Content-Type") or
                                                             "application/octet-stream")
    record = writer.create_warc_record(uri, "resource", payload=io.BytesIO(page.body), length=len(page.body),
                                       warc_content_type=kind, warc_headers_dict=extra)
    writer.write_record(record)
    concurrent = {"WARC-Date": record.rec_headers.get_header("WARC-Date"),
                  "WARC-Concurrent-To": record.rec_headers.get_header("WARC-Record-ID")}
    details = {"url": page.url, "requested": requested, "status": page.status, "status_line": page.status_line,
               "headers": [list(pair) for pair in page.headers], "redirects": [list(r) for r in page.redirects],
               "engine": page.engine, "complete": page.complete, "elapsed": page.elapsed}
    text = json.dumps(details).encode()
    writer.write_record(writer.create_warc_record(
        uri, "metadata", payload=io.BytesIO(text), length=len(text), warc_content_type="application/json",
        warc_headers_dict=concurrent))
    if snapshot and page.snapshot:
        png = page.snapshot.startswith(b"\x89PNG")
        writer.write_record(writer.create_warc_record(
            uri, "resource", payload=io.BytesIO(page.snapshot), length=len(page.snapshot),
            warc_content_type="image/png" if png else "image/jpeg", warc_headers_dict=dict(concurrent)))
    return buffer.getvalue()
