"""A stand-in for the launcher's update server, steered by a JSON control file that is read
afresh for every request, so a test changes the server's behaviour between two steps.

Usage: update_server.py CONTROL_FILE LOG_FILE [PORT]
Prints its process id and its port on one line. Every request is appended to LOG_FILE as one
JSON line: {"method", "path", "query", "range", "accept"}.

Control keys (all optional):
  "check":  {"status": 200, "body": <any JSON> or "raw": "<text>", "stall": false}
            the answer of GET /api/v1/app/update
  "file":   the path of the installer's content, served under /files/<any name>
  "mode":   how /files/... is served:
            "normal"       HEAD and GET with Content-Length, Range -> 206 + Content-Range
            "stall"        sends "after" bytes of the body, then nothing more
            "drop"         sends "after" bytes of the body, then closes the connection
            "ignore_range" a 200 with the whole body even to a ranged request
            "wrong_range"  a ranged request gets 206 from byte 0 with "bytes 0-..." (a server
                           that mislabels nothing but starts elsewhere than asked)
            "no_length"    no Content-Length on HEAD or GET; the body ends at the close
            "long"         HEAD announces the file's length; GET sends "extra" bytes more and
                           ends at the close, without a Content-Length
            "short"        as "long", but GET sends only "after" bytes
            "status"       answers "status" with an empty body
  "after":  bytes for "stall" and "drop"
  "extra":  bytes for "long"
/redirect/<name> answers 302 to /files/<name>; /loop answers 302 to itself.
"""
import http.server
import json
import os
import socketserver
import sys
import time
import urllib.parse

control_file = sys.argv[1]
log_file = sys.argv[2]


def control():
    try:
        with open(control_file) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log(self):
        url = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "range": self.headers.get("Range"),
            "accept": self.headers.get("Accept"),
        }
        with open(log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")
        return url.path

    def do_HEAD(self):
        self.route(head=True)

    def do_GET(self):
        self.route(head=False)

    def route(self, head):
        path = self.log()
        c = control()
        if path == "/api/v1/app/update":
            return self.check(c.get("check", {}))
        if path == "/loop":
            return self.redirect("/loop")
        if path.startswith("/redirect/"):
            return self.redirect("/files/" + path[len("/redirect/"):])
        if path.startswith("/files/"):
            return self.installer(c, head)
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def check(self, c):
        if c.get("stall"):
            time.sleep(30)
            return
        body = c["raw"].encode() if "raw" in c else json.dumps(c.get("body", {})).encode()
        self.send_response(c.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def installer(self, c, head):
        mode = c.get("mode", "normal")
        if mode == "status":
            self.send_response(c.get("status", 404))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = c["file"]
        size = os.path.getsize(name)
        ranged = (self.headers.get("Range") is not None and not head
                  and mode in ("normal", "stall", "drop", "wrong_range"))
        start = int(self.headers["Range"].split("=")[1].split("-")[0]) if ranged else 0
        if ranged and start >= size:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "wrong_range":
            start = 0  # the whole file, labelled as such, whatever was asked for
        length = size - start
        self.send_response(206 if ranged else 200)
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Content-Type", "application/octet-stream")
        # "no_length" announces nothing; "long" and "short" announce the file's length on HEAD only and
        # then sends more on a close-delimited GET.
        close_delimited = mode == "no_length" or (mode in ("long", "short") and not head)
        if close_delimited:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif mode != "no_length":
            self.send_header("Content-Length", str(length))
        if head and mode == "no_length":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if head:
            return
        with open(name, "rb") as f:
            f.seek(start)
            if mode in ("stall", "drop"):
                self.wfile.write(f.read(max(0, min(c.get("after", 0), length))))
                self.wfile.flush()
                if mode == "stall":
                    time.sleep(30)
                self.close_connection = True
            elif close_delimited:
                self.copy(f, c.get("after", 0) if mode == "short" else length)
                if mode == "long":
                    self.wfile.write(b"x" * c.get("extra", 1))
            else:
                # The kernel copies the file: the server is not the slow end of a benchmark.
                self.wfile.flush()
                self.connection.sendfile(f, start, length)
        self.wfile.flush()

    def copy(self, f, length):
        while length > 0:
            chunk = f.read(min(length, 1 << 16))
            if not chunk:
                break
            self.wfile.write(chunk)
            length -= len(chunk)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that gives up on a transfer is no fault of the server's


server = Server(("127.0.0.1", int(sys.argv[3]) if len(sys.argv) > 3 else 0), Handler)
print(os.getpid(), server.server_address[1], flush=True)
server.serve_forever()
