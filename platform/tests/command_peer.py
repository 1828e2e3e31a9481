#!/usr/bin/env python3
"""A peer of a command service written apart from the library: it speaks the
frames by hand.  Usage: command_peer.py SOCKET REQUEST...
A REQUEST is TOPIC=TEXT (sent with the text's NUL), or raw:HEX (a whole frame
payload as hex digits, the length put in front), or big (a frame longer than
the service takes).  Prints one line per request: the reply word, or
"closed" when the server closed the connection instead."""
import socket
import struct
import sys


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def main():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect(sys.argv[1])
    except OSError as e:
        print("refused", e.errno)
        return
    for req in sys.argv[2:]:
        if req == "big":
            frame = struct.pack(">I", 64 * 1024 + 1)
        elif req.startswith("raw:"):
            payload = bytes.fromhex(req[4:])
            frame = struct.pack(">I", len(payload)) + payload
        else:
            topic, text = req.split("=", 1)
            payload = topic.encode() + b"\0" + text.encode() + b"\0"
            frame = struct.pack(">I", len(payload)) + payload
        try:
            s.sendall(frame)
            reply = recv_exact(s, 4)
        except OSError:
            reply = None
        if reply is None:
            print("closed")
            break
        print(struct.unpack(">I", reply)[0])
    sys.stdout.flush()


main()
