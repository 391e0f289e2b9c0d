#!/usr/bin/python3
"""An HTTP/1.1 origin for requests that expect 100-continue: one request per connection.

Path /silent never sends "100 Continue"; /continue first watches for 0.3 s whether a body arrives unasked,
then sends it. The answer is JSON: the Expect header seen, whether body bytes came before they were asked
for ("early"), the seconds from the head (or from the 100) to the first body byte ("waited"), and the body.
"""
import json
import select
import socket
import sys
import threading
import time


def serve(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        early = bool(rest)
        start = time.monotonic()
        if path == "/continue" and not rest:
            ready, _, _ = select.select([conn], [], [], 0.3)
            early = bool(ready)
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            start = time.monotonic()
        waited = 0.0
        body = rest
        if len(body) < length:
            select.select([conn], [], [], 10)
            waited = time.monotonic() - start
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        answer = json.dumps({"expect": headers.get("expect", ""), "early": early, "waited": waited,
                             "body": body.decode("latin-1")}).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     b"Content-Length: " + str(len(answer)).encode() + b"\r\n\r\n" + answer)


def main():
    port = int(sys.argv[1])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
