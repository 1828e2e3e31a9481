#!/usr/bin/env python3
"""An independent peer for the packet stream tests: it builds and reads packet
headers with struct, never with the library's code.

  packet_peer.py udp-recv COUNT OUTFILE   prints its port, then one line per datagram
  packet_peer.py udp-send PORT            sends the crafted datagrams of CRAFTED
  packet_peer.py tcp-split PORT           connects, sends a record as 100 + 108 bytes, echoes one record, closes
  packet_peer.py tcp-server               prints its port, accepts, sends one record, closes
  packet_peer.py file KIND OUTFILE        writes a dump-file fixture
"""
import socket
import struct
import sys
import time

MAGIC = 0x1D3


def header(serial, v, afield, total=None, user=0):
    if total is None:
        total = 16 + v + (afield & 0x0FFF)
    return struct.pack("<IHhHhI", MAGIC, serial & 0xFFFF, v, afield & 0xFFFF, total, user & 0xFFFFFFFF)


def packet(serial, video, audio, kind=0, user=0):
    return header(serial, len(video), (kind << 12) | len(audio), user=user) + video + audio


def payload(n, seed):
    return bytes((seed * 31 + i) & 0xFF for i in range(n))


# (name, datagram) pairs sent by udp-send; the test knows which are valid.
CRAFTED = [
    ("valid", packet(7, payload(40, 1), payload(12, 2), kind=1)),
    ("empty", header(8, 0, 0)),
    ("negative-video", header(9, -4, 0, total=12)),
    ("short-total", header(10, 0, 0, total=8)),
    ("total-beyond", header(11, 100, 0, total=116) + payload(20, 3)),
    ("wrong-magic", struct.pack("<IHhHhI", 0x1D4, 12, 0, 0, 16, 0)),
    ("mismatch", header(13, 4, 0, total=30) + payload(14, 4)),
    ("too-short", header(14, 0, 0)[:12]),
    ("valid-last", packet(15, payload(3, 5), b"", kind=2)),
]


def udp_recv(count, outfile):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(10)
    print(s.getsockname()[1], flush=True)
    with open(outfile, "wb") as out:
        for _ in range(count):
            data, _ = s.recvfrom(65536)
            out.write(data)
            magic, serial, v, afield, total, user = struct.unpack("<IHhHhI", data[:16])
            print(magic, serial, v, afield & 0x0FFF, afield >> 12, total, user, len(data), flush=True)


def udp_send(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _, d in CRAFTED:
        s.sendto(d, ("127.0.0.1", port))
        time.sleep(0.005)


def tcp_split(port):
    deadline = time.time() + 10
    while True:  # the listener may still be setting up
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            break
        except ConnectionRefusedError:
            if time.time() > deadline:
                raise
            time.sleep(0.02)
    rec = payload(208, 9)
    s.sendall(rec[:100])
    time.sleep(0.3)
    s.sendall(rec[100:])
    got = b""
    while len(got) < 208:
        chunk = s.recv(208 - len(got))
        if not chunk:
            break
        got += chunk
    print(got.hex(), flush=True)
    s.close()


def tcp_server():
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ls.settimeout(10)
    print(ls.getsockname()[1], flush=True)
    c, _ = ls.accept()
    c.sendall(payload(208, 11))
    time.sleep(0.2)
    c.close()
    ls.close()


def fixture(kind):
    if kind == "three":
        # the second packet's video is for the third ring (bit 31 of its user word)
        return b"".join(packet(i + 1, payload(10 * (i + 1), i), payload(36, i + 7), kind=1,
                               user=0x80000000 if i == 1 else 0) for i in range(3))
    if kind == "truncated":
        good = packet(1, payload(20, 1), payload(36, 2), kind=1)
        cut = packet(2, payload(50, 3), payload(36, 4), kind=1)[:-10]
        return good + cut
    if kind == "audioless":
        # the multiplexer's packet without audio: its field is the negated gap (40 ms)
        gap = header(2, 5, (-40) & 0xFFFF, total=16 + 5) + payload(5, 6)
        return packet(1, payload(8, 1), payload(36, 2), kind=1) + gap + packet(3, payload(8, 3), payload(20, 4))
    if kind == "garbage":
        # bytes that start no packet, among them a near-magic, between good packets
        junk = b"\x01\xd3\x01\x00\x00" + struct.pack("<I", MAGIC) + b"\xff" * 7
        return packet(1, payload(4, 1), b"", kind=0) + junk + packet(2, payload(6, 2), b"") + b"\xd3\x01"
    if kind == "long":
        # one packet whose audio lasts 6 seconds, then a second one
        return packet(1, b"", payload(4095, 1)) + packet(2, b"", payload(20, 2))
    if kind == "pace":
        # 50 packets of mixed kinds and sizes; serial 65535 among them
        out = b""
        for i in range(50):
            k = 1 if i % 3 else 0
            a = (36, 72, 0, 108)[i % 4] if k == 1 else (20, 40, 0, 60)[i % 4]
            serial = 65535 if i == 20 else i + 1
            out += packet(serial, payload(i % 7, i), payload(a, i + 1), kind=k)
        return out
    raise SystemExit("unknown fixture " + kind)


def main():
    cmd = sys.argv[1]
    if cmd == "udp-recv":
        udp_recv(int(sys.argv[2]), sys.argv[3])
    elif cmd == "udp-send":
        udp_send(int(sys.argv[2]))
    elif cmd == "tcp-split":
        tcp_split(int(sys.argv[2]))
    elif cmd == "tcp-server":
        tcp_server()
    elif cmd == "file":
        with open(sys.argv[3], "wb") as f:
            f.write(fixture(sys.argv[2]))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
