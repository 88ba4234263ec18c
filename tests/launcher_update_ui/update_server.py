"""A local update server for the launcher's tests. Every request reads the settings file given
as the first argument (JSON), so a test changes the server's answers between requests:

  check          the answer to /api/v1/app/update: an object sent as JSON, or the text
                 "hang" (the request is never answered); check_status is its status (200)
  payload        a file served under /files/ (GET and HEAD; "Range: bytes=N-" answered 206)
  file_status    the status of /files/ when not 200 (then no body)
  send_length    false: no Content-Length, the body ends with the connection
  chunk, delay   the body goes out in chunks of this many bytes with delay seconds between

Prints its process id and its port on one line."""
import http.server
import json
import os
import socketserver
import sys
import time

settings_file = sys.argv[1]


def settings():
    with open(settings_file) as f:
        return json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.answer(body=True)

    def do_HEAD(self):
        self.answer(body=False)

    def answer(self, body):
        s = settings()
        if self.path.startswith("/api/v1/app/update"):
            return self.check(s)
        if self.path.startswith("/files/"):
            return self.file(s, body)
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def check(self, s):
        check = s.get("check", {})
        if check == "hang":
            time.sleep(30)
            return
        data = (check if isinstance(check, str) else json.dumps(check)).encode()
        self.send_response(s.get("check_status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def file(self, s, body):
        status = s.get("file_status", 200)
        if status != 200:
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(s["payload"], "rb") as f:
            data = f.read()
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged.endswith("-") and s.get("ranges", True):
            start = min(int(ranged[6:-1]), len(data))
        send_length = s.get("send_length", True)
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        if send_length:
            self.send_header("Content-Length", str(len(data) - start))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if not body:
            return
        chunk = s.get("chunk", 65536)
        try:
            for i in range(start, len(data), chunk):
                self.wfile.write(data[i:i + chunk])
                self.wfile.flush()
                time.sleep(s.get("delay", 0))
        except (BrokenPipeError, ConnectionResetError):
            pass  # the launcher went away mid-download

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(os.getpid(), server.server_address[1], flush=True)
server.serve_forever()
