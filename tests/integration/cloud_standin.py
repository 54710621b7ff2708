"""A stand-in for the cloud backend's heartbeat function, for the remote-access tests.

    python3 cloud_standin.py ADDRESS PORT DIR

Every request is appended to DIR/requests.jsonl as {"method", "path", "headers", "body"}. The
answer comes from DIR/reply.json, read afresh for each request: {"status": 200, "body": "..."},
or {"hang": true} to never answer (the connection is held open until the client leaves).
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, DIR = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        with lock, open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": "POST", "path": self.path, "headers": dict(self.headers.items()),
                                "body": body}) + "\n")
        with open(os.path.join(DIR, "reply.json")) as f:
            reply = json.load(f)
        if reply.get("hang"):
            time.sleep(120)
            return
        payload = reply["body"].encode()
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True


Server((ADDRESS, PORT), Handler).serve_forever()
