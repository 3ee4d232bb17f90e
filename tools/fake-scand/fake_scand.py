#!/usr/bin/env python3
"""A small scanning daemon for the client's tests.

Serves protocol connections, each in a thread of its own, on a TCP port
(--host, default 127.0.0.1; --port, default one chosen by the system; printed
as "port N" on standard output once listening) and on a UNIX socket when
--unix is given. The behaviour is chosen per test with --greet and --reply;
it runs until it is killed.

--greet takes a comma-separated list: the n-th connection gets the n-th
greeting, the last one repeats. --log names a file that gets one line per
event ("connect", the command word, "gone" when a connection ends), so a
test can see what reached this daemon.
"""
import argparse
import os
import socket
import select
import sys
import threading
import time

LOCK = threading.Lock()
COUNT = [0]


def log(args, text):
    if not args.log:
        return
    with LOCK:
        with open(args.log, "a") as f:
            f.write(text + "\n")


def next_greeting(args):
    names = args.greet.split(",")
    with LOCK:
        n = COUNT[0]
        COUNT[0] += 1
    return GREETINGS[names[min(n, len(names) - 1)]]

EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")

GREETINGS = {
    "ok": b"201 1 4 7 17122026 3 fakescand\r\n",
    "v3": b"201 1 3 7 17122026 3 fakescand\r\n",
    "short": b"201 1 4\r\n",
    "401": b"401 busy\r\n",
    "402": b"402 not licensed\r\n",
}


class Conn:
    def __init__(self, sock, args):
        self.sock = sock
        self.args = args
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def pause(self):
        time.sleep(0.05)

    def line(self):
        while b"\r\n" not in self.buf:
            more = self.sock.recv(65536)
            if not more:
                return None
            self.buf += more
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def exact(self, n):
        while len(self.buf) < n:
            more = self.sock.recv(65536)
            if not more:
                return None
            self.buf += more
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def verdict(self, content, path):
        mode = self.args.reply
        out = []
        if mode == "progress":
            for code in range(321, 331):
                out.append(b"%d-name%d\r\n" % (code, code))
        if mode == "short3":
            out.append(b"abc\r\n")
        if mode.startswith("ret"):
            body = self.args.returned.encode()
            if mode == "ret-swap" and path:
                victim = os.path.join(os.path.dirname(path), "victim")
                tmp = path + ".link"
                os.symlink(victim, tmp)
                os.replace(tmp, path)
            if mode == "ret-gone" and path:
                folder = os.path.dirname(path)
                os.rename(folder, folder + "-gone")
            whole = b"312-%d tok\r\n" % len(body) + body
            whole += b"323-Cured-Name\r\n" + b"231 cured\r\n"
            if mode == "ret-split":
                for i in range(0, len(whole), 4):
                    self.send(whole[i:i + 4])
                    self.pause()
            else:
                self.send(whole)
            return
        if mode == "close":
            self.send(b"322-Half\r\n")
            return "close"
        if mode == "silent":
            return "silent"
        if mode in ("525", "532"):
            out.append(mode.encode() + b" refused\r\n")
        elif EICAR in content:
            out.append(b"322-EICAR-Test-File\r\n")
            out.append(b"230 infected\r\n")
        else:
            out.append(b"220 clean\r\n")
        data = b"".join(out)
        if mode == "split":
            for i in range(0, len(data), 3):
                self.send(data[i:i + 3])
                self.pause()
        elif mode == "long":
            self.send(b"220" + b"x" * 70000)
            return "silent"
        else:
            self.send(data)

    def serve(self):
        log(self.args, "connect")
        self.send(next_greeting(self.args))
        while True:
            line = self.line()
            if line is None:
                return
            word = line.split(b" ", 1)[0]
            log(self.args, word.decode(errors="replace"))
            if word == b"SCAN":
                path = line.split(b" ", 2)[2].decode()
                try:
                    with open(path, "rb") as f:
                        content = f.read()
                except OSError:
                    self.send(b"525 cannot read\r\n")
                    continue
                r = self.verdict(content, path)
            elif word == b"NETSCAN":
                size = int(line.split(b" ")[2])
                self.send(b"310 send it\r\n")
                if self.args.reply == "stall":
                    # Asks for the file, then never reads it.
                    threading.Event().wait()
                content = self.exact(size)
                if content is None:
                    return
                r = self.verdict(content, None)
            elif word in (b"NOOP", b"QUIT"):
                self.send(b"200 ok\r\n")
                if word == b"QUIT":
                    return
                continue
            elif word == b"ENV":
                self.send(b"200 set\r\n")
                continue
            else:
                self.send(b"500 unknown\r\n")
                continue
            if r == "close":
                return
            if r == "silent":
                while self.sock.recv(65536):
                    pass
                return


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--unix")
    p.add_argument("--greet", default="ok")
    p.add_argument("--reply", default="normal")
    p.add_argument("--returned", default="CURED")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log")
    args = p.parse_args()
    listeners = []
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((args.host, args.port))
    tcp.listen(8)
    listeners.append(tcp)
    if args.unix:
        u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        u.bind(args.unix)
        u.listen(8)
        listeners.append(u)
    sys.stdout.write("port %d\n" % tcp.getsockname()[1])
    sys.stdout.flush()
    while True:
        ready, _, _ = select.select(listeners, [], [])
        for l in ready:
            s, _ = l.accept()
            threading.Thread(target=serve, args=(s, args), daemon=True).start()


def serve(s, args):
    try:
        Conn(s, args).serve()
    except (OSError, ValueError, IndexError):
        pass
    finally:
        log(args, "gone")
        s.close()


if __name__ == "__main__":
    main()
