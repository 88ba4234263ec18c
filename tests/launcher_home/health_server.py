"""A stand-in for the service's /health: answers with the status written in the mode file
("200", "503"), or takes the request and never answers ("hang"). Listens on the port given after the mode file, or on a free one; prints its
process id and its port on one line."""
import http.server
import os
import socketserver
import sys
import time

mode_file = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(mode_file) as f:
            mode = f.read().strip()
        if mode == "hang":
            time.sleep(30)
            return
        body = b'{"status":"ok"}'
        self.send_response(int(mode))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", int(sys.argv[2]) if len(sys.argv) > 2 else 0), Handler)
print(os.getpid(), server.server_address[1], flush=True)
server.serve_forever()
