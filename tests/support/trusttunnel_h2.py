#!/usr/bin/python3
# An HTTP/2 client apart from the kernel's: sends one TrustTunnel request over TLS and prints what the server
# answered as one JSON line: {"status": N, "body": <bytes read, up to a limit, as text>}.
# usage: trusttunnel_h2.py HOST PORT METHOD AUTHORITY [AUTH-HEADER|-] [BODY-HEX]
import json
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events


def main():
    host, port, method, authority = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    auth = sys.argv[5] if len(sys.argv) > 5 and sys.argv[5] != "-" else None
    body = bytes.fromhex(sys.argv[6]) if len(sys.argv) > 6 else b""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(socket.create_connection((host, port), timeout=20), server_hostname="tt.test")
    # h2 4.1 knows no classic CONNECT (it asks every request for a :path): the forms are sent unchecked.
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
    conn.initiate_connection()
    headers = [(":method", method), (":authority", authority)]
    if method != "CONNECT":
        headers += [(":scheme", "https"), (":path", "/")]
    headers.append(("user-agent", "windows"))
    if auth:
        headers.append(("proxy-authorization", auth))
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers, end_stream=False)
    if body:
        conn.send_data(sid, body)
    sock.sendall(conn.data_to_send())
    status, got, done = None, b"", False
    while not done:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                status = int(dict(ev.headers)[b":status"])
                # A tunnel stays open: what the answer says is all that is asked of it, plus its first bytes
                # when a body was sent.
                if not body:
                    done = True
            elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                got += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                if body:
                    done = True
            elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and ev.stream_id == sid:
                done = True
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    # Ended or not, what came within a moment after the head tells whether the stream carries a body.
    if status is not None and not body:
        sock.settimeout(0.5)
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                ended = False
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                        got += ev.data
                    elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and ev.stream_id == sid:
                        ended = True
                if ended:
                    break
        except (socket.timeout, ssl.SSLError):
            pass
    print(json.dumps({"status": status, "body": got.decode("latin-1")}))


main()
