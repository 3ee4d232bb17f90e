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
  http         an HTTP server that answers every request of a connection
               (GET of any path) with the content of --file as --answer
               says, and appends each request's head to --report (and
               "closed" once it has closed a connection):
    ok              200 with its Content-Length, kept alive
    ok-then-close   the same, then the connection is closed at once
    no-connection   200 with its Content-Length and no Connection line
    no-length       200 without a length, closed after the body
    no-length-kept, no-length-kept-close
                    200 without a length, kept alive: after the body silent
                    with the connection open, or closed after --delay seconds
    cut             200 with the full length, half the body, then closed
    length-negative, length-huge, length-garbage
                    200 whose Content-Length is "-5", "99999999999999999999"
                    or "12abc", the body, then closed
    past            200 with its length, kept alive, then bytes past it
    header-pieces   the 200 answer in pieces of --piece bytes, --delay apart
    header-size     a 200 header of exactly --size bytes before its empty line
    long-line       a 200 header holding a line of 4100 characters
    short-status    the first line "HTTP/1"
    status          the status --status with a short body and its length
    status-no-length, status-no-length-close
                    the status --status with a short body without a length,
                    then silent with the connection open, or closed
    ftp-550         200 without a length whose body starts with a line and
                    then "550 " after a line feed, then closed
    trickle         200 with its length, one byte every --delay seconds
    offer           a proxy's 407 with one Proxy-Authenticate field per --offer
    offer-then-403  the same 407 to a request without Proxy-Authorization,
                    403 to one with it
  ftp          an FTP server that serves the content of --file under any
               name, appends every command line to --report, and misbehaves
               as --answer says (anything else behaves):
    greeting-lines  a greeting of three lines
    pass-500        500 to PASS
    pasv-dead       PASV names a port where nothing listens
    pasv-foreign    PASV names 127.0.0.3 (the data listener is on 127.0.0.1)
    pasv-bad        a PASV reply without "("
    rest-502        502 to REST
    active-never    PORT accepted, the data connection never made
    active-from-2   the data connection comes from 127.0.0.2
    endless         a greeting line that never ends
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


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0]


def http_head(status, fields):
    reasons = {200: "OK", 206: "Partial Content", 401: "Unauthorized", 403: "Forbidden",
               404: "Not Found", 407: "Proxy Authentication Required",
               503: "Service Unavailable"}
    lines = ["HTTP/1.1 %d %s" % (status, reasons.get(status, "Other"))] + fields
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def answer_http(conn, args, body):
    """Answers one request; False when the connection is to be closed."""
    kind = args.answer
    length = ["Content-Length: %d" % len(body)]
    if kind == "ok":
        conn.sendall(http_head(200, length + ["Connection: keep-alive"]) + body)
        return True
    if kind == "ok-then-close":
        conn.sendall(http_head(200, length + ["Connection: keep-alive"]) + body)
        return False
    if kind == "no-connection":
        conn.sendall(http_head(200, length) + body)
        return True
    if kind == "no-length":
        conn.sendall(http_head(200, ["Connection: close"]) + body)
        return False
    if kind.startswith("no-length-kept"):
        conn.sendall(http_head(200, ["Connection: keep-alive"]) + body)
        if kind.endswith("-close"):
            time.sleep(args.delay)
            return False
        while conn.recv(65536):
            pass
        return False
    if kind == "cut":
        conn.sendall(http_head(200, length) + body[:len(body) // 2])
        return False
    if kind.startswith("length-"):
        value = {"length-negative": "-5", "length-huge": "99999999999999999999",
                 "length-garbage": "12abc"}[kind]
        conn.sendall(http_head(200, ["Content-Length: " + value]) + body)
        return False
    if kind == "past":
        conn.sendall(http_head(200, length + ["Connection: keep-alive"]) + body +
                     b"BYTES PAST THE LENGTH")
        return True
    if kind == "header-pieces":
        data = http_head(200, length + ["Connection: keep-alive"]) + body
        for start in range(0, len(data), args.piece):
            conn.sendall(data[start:start + args.piece])
            time.sleep(args.delay)
        return True
    if kind == "header-size":
        head = http_head(200, length + ["Connection: keep-alive"])[:-4]
        while len(head) < args.size:
            # Fill lines of at most 4000 characters up to the size asked.
            room = args.size - len(head) - len(b"\r\nX-Fill: ")
            head += b"\r\nX-Fill: " + b"x" * max(0, min(room, 4000))
        head = head[:args.size]
        conn.sendall(head + b"\r\n\r\n" + body)
        return True
    if kind == "long-line":
        conn.sendall(http_head(200, length + ["X-Long: " + "y" * 4100]) + body)
        return False
    if kind == "short-status":
        conn.sendall(b"HTTP/1\r\nContent-Length: 0\r\n\r\n")
        return False
    if kind == "status":
        text = b"status page\n"
        conn.sendall(http_head(args.status, ["Content-Length: %d" % len(text),
                                             "Connection: keep-alive",
                                             "Proxy-Connection: keep-alive"]) + text)
        return True
    if kind.startswith("status-no-length"):
        conn.sendall(http_head(args.status, ["Connection: keep-alive",
                                             "Proxy-Connection: keep-alive"]) +
                     b"status page\n")
        if kind.endswith("-close"):
            return False
        while conn.recv(65536):
            pass
        return False
    if kind == "ftp-550":
        conn.sendall(http_head(200, ["Connection: close"]) +
                     b"<html><body><pre>\n550 No such file or directory.\n</pre></body></html>\n")
        return False
    if kind.startswith("offer"):
        text = b"denied\n"
        status = 407
        if kind == "offer-then-403" and args.authorized:
            status = 403
        fields = ["Proxy-Authenticate: " + o for o in args.offer] if status == 407 else []
        conn.sendall(http_head(status, fields + ["Content-Length: %d" % len(text),
                                                 "Proxy-Connection: keep-alive"]) + text)
        return True
    if kind == "trickle":
        conn.sendall(http_head(200, length))
        for i in range(len(body)):
            conn.sendall(body[i:i + 1])
            time.sleep(args.delay)
        return False
    raise ValueError(kind)


def serve_http(conn, args):
    body = b""
    if args.file:
        with open(args.file, "rb") as f:
            body = f.read()
    while True:
        head = read_request(conn)
        if head is None:
            return
        if args.report:
            with open(args.report, "ab") as f:
                f.write(head + b"\r\n\r\n")
        args.authorized = b"\r\nProxy-Authorization:" in head
        if not answer_http(conn, args, body):
            return


def ftp_send(conn, text):
    conn.sendall(text.encode() + b"\r\n")


def serve_ftp(conn, args):
    body = b""
    if args.file:
        with open(args.file, "rb") as f:
            body = f.read()
    kind = args.answer
    if kind == "endless":
        try:
            conn.sendall(b"220 ")
            while True:
                conn.sendall(b"x" * 4096)
        except OSError:
            return
    if kind == "greeting-lines":
        conn.sendall(b"220-Welcome\r\n220-to the fake\r\n220 ready\r\n")
    else:
        ftp_send(conn, "220 ready")
    pending = b""
    data_listener = None
    port_target = None
    offset = 0
    while True:
        while b"\r\n" not in pending:
            chunk = conn.recv(4096)
            if not chunk:
                return
            pending += chunk
        line, pending = pending.split(b"\r\n", 1)
        text = line.decode("latin-1")
        if args.report:
            with open(args.report, "ab") as f:
                f.write(line + b"\n")
        word = text.split(" ", 1)[0].upper()
        argument = text[len(word) + 1:]
        if word == "USER":
            ftp_send(conn, "331 password please")
        elif word == "PASS":
            ftp_send(conn, "500 no" if kind == "pass-500" else "230 logged in")
        elif word == "TYPE":
            ftp_send(conn, "200 binary")
        elif word == "PASV":
            data_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            host = "127,0,0,1"
            if kind == "pasv-dead":
                data_listener.close()
                data_listener = None
            if kind == "pasv-foreign":
                host = "127,0,0,3"
            if kind == "pasv-bad":
                ftp_send(conn, "227 Entering Passive Mode %s,%d,%d" % (host, port >> 8, port & 255))
            else:
                ftp_send(conn, "227 Entering Passive Mode (%s,%d,%d)" % (host, port >> 8, port & 255))
        elif word == "PORT":
            parts = [int(x) for x in argument.split(",")]
            port_target = ("%d.%d.%d.%d" % tuple(parts[:4]), parts[4] * 256 + parts[5])
            ftp_send(conn, "200 PORT ok")
        elif word == "REST":
            if kind == "rest-502":
                ftp_send(conn, "502 no REST")
            else:
                offset = int(argument)
                ftp_send(conn, "350 restarting")
        elif word == "RETR":
            ftp_send(conn, "150 opening data connection")
            data = None
            if port_target is not None:
                if kind == "active-never":
                    port_target = None
                    continue
                data = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                if kind == "active-from-2":
                    data.bind(("127.0.0.2", 0))
                data.connect(port_target)
                port_target = None
            elif data_listener is not None:
                data, _ = data_listener.accept()
                data_listener.close()
                data_listener = None
            if data is None:
                continue
            if kind == "active-from-2":
                # Held open: the updater must not take it.
                held_data.append(data)
                continue
            data.sendall(body[offset:])
            data.close()
            offset = 0
            ftp_send(conn, "226 done")
        elif word == "QUIT":
            ftp_send(conn, "221 bye")
            return
        else:
            ftp_send(conn, "502 not here")


held_data = []


MODES = {
    "ftp": serve_ftp,
    "http": serve_http,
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
    parser.add_argument("--answer", default="ok")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--offer", action="append", default=[])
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
        if args.mode == "http" and args.report:
            with open(args.report, "ab") as f:
                f.write(b"closed\n")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
