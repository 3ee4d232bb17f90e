#!/usr/bin/python3
"""A TCP server for tests that misbehaves on purpose, where no real server does.

It listens on 127.0.0.1 on a port the system chooses, prints that port on one
line of standard output, and serves connections one after another until it is
killed. Modes:
  silent       accept and stay silent (what arrives is read and dropped)
  read-nothing accept and never read, so the client's sends fill the buffers
  pieces       send the content of --file in pieces of --piece bytes with
               --delay seconds between them, then close
  close        accept and close at once
  slow-accept  keep the listening queue full, so that new connections wait
               for --delay seconds before they are accepted
  slow-read    read in pieces of --piece bytes with --delay seconds between
               them; at the end of the connection write the number of bytes
               read and their MD5 to --report
"""
import argparse
import hashlib
import os
import socket
import sys
import threading
import time


def serve_silent(conn, args):
    while conn.recv(65536):
        pass


def serve_read_nothing(conn, args):
    threading.Event().wait()


def serve_pieces(conn, args):
    with open(args.file, "rb") as f:
        data = f.read()
    for start in range(0, len(data), args.piece):
        conn.sendall(data[start:start + args.piece])
        time.sleep(args.delay)


def serve_close(conn, args):
    pass


def serve_slow_read(conn, args):
    digest = hashlib.md5()
    count = 0
    while True:
        chunk = conn.recv(args.piece)
        if not chunk:
            break
        digest.update(chunk)
        count += len(chunk)
        time.sleep(args.delay)
    tmp = args.report + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %s\n" % (count, digest.hexdigest()))
    os.rename(tmp, args.report)


MODES = {
    "silent": serve_silent,
    "read-nothing": serve_read_nothing,
    "pieces": serve_pieces,
    "close": serve_close,
    "slow-read": serve_slow_read,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=sorted(list(MODES) + ["slow-accept"]))
    parser.add_argument("--file")
    parser.add_argument("--piece", type=int, default=1)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--report")
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    held = []
    if args.mode == "slow-accept":
        # A backlog of 0 holds one connection; this server's own fills it,
        # so the system drops the next handshakes until accept runs.
        listener.listen(0)
        filler = socket.create_connection(("127.0.0.1", port))
        held.append(filler)
    else:
        listener.listen(16)
    print(port, flush=True)

    if args.mode == "slow-accept":
        while True:
            time.sleep(args.delay)
            conn, _ = listener.accept()
            held.append(conn)

    serve = MODES[args.mode]
    while True:
        conn, _ = listener.accept()
        if args.mode in ("silent", "read-nothing"):
            # Keep serving others while this one stays open.
            held.append(conn)
            threading.Thread(target=serve, args=(conn, args), daemon=True).start()
            continue
        try:
            serve(conn, args)
        except OSError:
            pass
        conn.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
