"""A small HTTP server of a test's own on 127.0.0.1, served from a thread."""
import http.server
import socket
import threading


class RoutingHandler(http.server.BaseHTTPRequestHandler):
    """Quiet; GET and POST both go to route(body), body b"" for a GET, which
    answers with send()."""
    timeout = 10
    content_type = None  # sent with every answer that names none of its own

    def send(self, body, content_type=None, status=200, headers=()):
        """One whole answer: `body` (str or bytes) with its length."""
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if content_type or self.content_type:
            self.send_header("Content-Type", content_type or self.content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route(b"")

    def do_POST(self):
        self.route(self.rfile.read(int(self.headers.get("Content-Length") or 0)))

    def route(self, body):
        raise NotImplementedError


class LocalServer(http.server.ThreadingHTTPServer):
    """Serves `handler` on a free port of 127.0.0.1 (its base URL in `url`)
    from start() until close()."""

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d" % self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05})

    def start(self):
        self.thread.start()
        return self

    def handle_error(self, request, client_address):
        pass  # engines drop connections half-way: not the test's concern

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join()


def unused_port():
    """A port of 127.0.0.1 that nothing listens on (it was free a moment ago)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
