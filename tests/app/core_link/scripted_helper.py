"""A stand-in helper service: answers POSTs on 127.0.0.1 as argv[1] says ("ok": 200 empty, "boom": 200 "boom",
"401": 401 "Unauthorized") and writes each request as a JSON line to argv[2]. Prints its port, then serves until
stdin closes."""
import http.server
import json
import sys
import threading

mode, record = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        with open(record, "a") as f:
            f.write(json.dumps({"path": self.path, "token": self.headers.get("x-dravo-token"), "body": body}) + "\n")
        status, text = {"ok": (200, b""), "boom": (200, b"boom"), "401": (401, b"Unauthorized")}[mode]
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
