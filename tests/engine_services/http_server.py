"""A local HTTP server for the engine's HTTP client tests. Prints its port, then serves:
  /bytes?n=N&chunk=C&pause=MS  N bytes (byte i is i % 251), written C at a time with a pause
                               between pieces; honours "Range: bytes=A-B" / "bytes=A-"
  /status?code=N               that status with the body "status N"
  /redirect                    302 to /bytes?n=10
  /slowhead?ms=MS              waits, then answers 200 "late"
  /stall?ms=MS                 head for 100 bytes, 10 of them, a pause, then the rest
  /headers                     the request's headers as the body, one "name: value" a line
"""
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


def pattern(n):
    return bytes(i % 251 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=(), pieces=None, pause=0.0):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        if self.command == "HEAD":
            return
        for offset in range(0, len(body), pieces or max(len(body), 1)):
            if offset and pause:
                time.sleep(pause)
            self.wfile.write(body[offset:offset + (pieces or len(body))])
            self.wfile.flush()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        if url.path == "/bytes":
            body = pattern(int(query.get("n", "0")))
            pieces = int(query.get("chunk", "0")) or None
            pause = int(query.get("pause", "0")) / 1000
            wanted = self.headers.get("Range")
            if wanted and wanted.startswith("bytes="):
                first, _, last = wanted[6:].partition("-")
                first = int(first)
                last = int(last) if last else len(body) - 1
                part = body[first:last + 1]
                self.answer(206, part, [("Content-Range", f"bytes {first}-{last}/{len(body)}")],
                            pieces, pause)
            else:
                self.answer(200, body, [], pieces, pause)
        elif url.path == "/status":
            code = int(query["code"])
            self.answer(code, f"status {code}".encode())
        elif url.path == "/redirect":
            self.answer(302, b"moved", [("Location", "/bytes?n=10")])
        elif url.path == "/slowhead":
            time.sleep(int(query["ms"]) / 1000)
            self.answer(200, b"late")
        elif url.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(int(query["ms"]) / 1000)
            self.wfile.write(b"y" * 90)
        elif url.path == "/headers":
            body = "".join(f"{k}: {v}\n" for k, v in self.headers.items()).encode()
            self.answer(200, body)
        else:
            self.answer(404, b"not found")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
