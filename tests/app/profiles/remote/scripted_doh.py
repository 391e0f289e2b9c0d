#!/usr/bin/python3
"""A scripted DNS-over-HTTPS endpoint and HTTPS document server on loopback, for the remote lookup tests.

usage: scripted_doh.py PORT CERT KEY SCRIPT.json
SCRIPT: {"doh": {"records": [text, ...], "mode": "ok" | "wrong-id" | "servfail", "delay": seconds},
         "paths": {"/path": {"status": 200, "body": text, "location": url, "delay": seconds}}}
Every request is appended to SCRIPT.json + ".log" as one line: method, path and, for DNS queries, the id in hex.
"""
import json
import ssl
import struct
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, script_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def script():
    with open(script_path) as f:
        return json.load(f)


def note(line):
    with open(script_path + ".log", "a") as f:
        f.write(line + "\n")


def txt_rdata(text):
    raw = text.encode()
    chunks = [raw[i:i + 255] for i in range(0, len(raw), 255)] or [b""]
    return b"".join(bytes([len(c)]) + c for c in chunks)


def answer(query, doh):
    qid = struct.unpack(">H", query[:2])[0]
    # The question runs from offset 12 to the end of the query (no additional records are sent).
    question = query[12:]
    mode = doh.get("mode", "ok")
    if mode == "wrong-id":
        qid ^= 0x5A5A
    records = doh.get("records", [])
    rcode = 2 if mode == "servfail" else 0
    head = struct.pack(">HBBHHHH", qid, 0x81, 0x80 | rcode, 1, len(records), 0, 0)
    body = b""
    for r in records:
        rdata = txt_rdata(r)
        body += b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, len(rdata)) + rdata
    return head + question + body, struct.unpack(">H", query[:2])[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="text/plain", location=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if location:
            self.send_header("Location", location)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        s = script()
        doh = s.get("doh", {})
        if self.path != "/dns-query" or self.headers.get("Content-Type") != "application/dns-message":
            note("POST %s bad" % self.path)
            return self.reply(415, b"")
        body, qid = answer(query, doh)
        note("POST %s %04x %s" % (self.path, qid, self.headers.get("Accept")))
        time.sleep(doh.get("delay", 0))
        self.reply(200, body, "application/dns-message")

    def do_GET(self):
        s = script()
        path = s.get("paths", {}).get(self.path.split("?")[0])
        note("GET %s" % self.path)
        if not path:
            return self.reply(404, b"")
        time.sleep(path.get("delay", 0))
        self.reply(path.get("status", 200), path.get("body", "").encode(), location=path.get("location"))


server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
note("ready")
server.serve_forever()
