#!/usr/bin/python3
"""A UDP relay for the benchmarks: datagrams from the one client go on to TARGET, answers come back; LOSS of them
(a share, both ways) are dropped. Prints its port, serves until killed.
Usage: lossy_udp.py TARGET_PORT LOSS"""
import random
import select
import socket
import sys

target = ("127.0.0.1", int(sys.argv[1]))
loss = float(sys.argv[2])
front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.bind(("127.0.0.1", 0))
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
back.connect(target)
for s in (front, back):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
print(front.getsockname()[1], flush=True)
peer = None
rnd = random.Random(7)
while True:
    ready, _, _ = select.select([front, back], [], [])
    for s in ready:
        d, a = s.recvfrom(65536)
        if rnd.random() < loss:
            continue
        if s is front:
            peer = a
            back.send(d)
        elif peer:
            front.sendto(d, peer)
