"""A loopback double of the cloud access service (https, its own test
certificate). Run as: cloud_double.py PORT CERT KEY SCENARIO RECORD.

Each POST to /zemlink is recorded (one JSON line in RECORD) and answered as
SCENARIO (a JSON file read at every request) says for its request type:
  {"TYPE": {"post_status": 200, "post_body": <text>, "location": <text>,
            "response": <object>, "ready_after": <seconds>}}
By default the POST gets {"request_id": "<n>"} and a GET of /zemlink/<n>
gets "response" once "ready_after" seconds have passed (404 before).
"""

import http.server
import json
import ssl
import sys
import threading
import time

PORT, CERT, KEY, SCENARIO, RECORD = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
pending = {}
lock = threading.Lock()
counter = [0]


def record(entry):
    with lock, open(RECORD, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, location=None):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if location:
            self.send_header("Location", location)
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        text = self.rfile.read(length).decode()
        record({"method": "POST", "path": self.path, "body": text,
                "content_type": self.headers.get("Content-Type")})
        body = json.loads(text)
        kind = body["payload"]["request_type"]
        with open(SCENARIO) as f:
            plan = json.load(f).get(kind, {})
        with lock:
            counter[0] += 1
            rid = "r%d" % counter[0]
            pending[rid] = (time.monotonic() + plan.get("ready_after", 0), plan.get("response", {}))
        if "location" in plan:
            pending[plan["location"].rsplit("/", 1)[-1]] = pending[rid]
        self.reply(plan.get("post_status", 200), plan.get("post_body", json.dumps({"request_id": rid})),
                   plan.get("location"))

    def do_GET(self):
        record({"method": "GET", "path": self.path})
        rid = self.path.rsplit("/", 1)[-1]
        with lock:
            ready, response = pending.get(rid, (None, None))
        if ready is None or time.monotonic() < ready:
            self.reply(404, "{}")
        else:
            self.reply(200, json.dumps(response))


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(PORT)), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
