#!/usr/bin/env python3
"""Drives the device stand-in qivmon-sim through its control socket, as the
kernel module would: hands the monitor a file request and reads back the
monitor's answer.

  simctl.py CONTROL request OP PATH QUEUE_ID [UID PID]
      queues a file request record (OP: OPEN, CLOSE, EXEC, UNLINK, RENAME)
  simctl.py CONTROL answer QUEUE_ID [SECONDS]
      waits (default 60 s) for the monitor's answer to that queue id and
      prints "allow" (verdict 0) or "deny" (verdict 1); exit 1 on time-out
  simctl.py CONTROL unregistered [SECONDS]
      waits for the monitor's unregister record; exit 1 on time-out

Records are the device's: a 4-byte header (type, protocol version 14,
payload length), then the payload in the machine's byte order.
"""
import socket
import struct
import sys
import time

VERSION = 14
OPS = {"OPEN": 0, "CLOSE": 1, "EXEC": 2, "UNLINK": 3, "RENAME": 4}
FILE_REQUEST, FILE_ANSWER, UNREGISTER = 2, 3, 6


def command(control, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(control)
        s.sendall(line.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    text = answer.decode().strip()
    if not text.startswith("ok"):
        raise SystemExit("qivmon-sim: " + text)
    return text[2:].strip()


def file_request(uid, pid, queue_id, path, op):
    name = path.encode() + b"\0"
    payload = struct.pack("=IIIBHH", uid, pid, 0, op, queue_id, len(name)) + name
    return struct.pack("=BBH", FILE_REQUEST, VERSION, len(payload)) + payload


def written_records(control):
    """The records the monitor wrote to the device, in order."""
    out = []
    for item in command(control, "writes").split():
        _, _, hexed = item.split(":", 2)
        out.append(bytes.fromhex(hexed))
    return out


def wait_for(control, seconds, pick):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for record in written_records(control):
            found = pick(record)
            if found is not None:
                return found
        time.sleep(0.1)
    return None


def answer_of(queue_id):
    def pick(record):
        if len(record) >= 10 and record[0] == FILE_ANSWER:
            qid, verdict = struct.unpack_from("=Hi", record, 4)
            if qid == queue_id:
                return verdict
        return None
    return pick


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    control, what = argv[1], argv[2]
    if what == "request":
        op, path, queue_id = OPS[argv[3]], argv[4], int(argv[5])
        uid = int(argv[6]) if len(argv) > 6 else 0
        pid = int(argv[7]) if len(argv) > 7 else 1
        command(control, "feed " + file_request(uid, pid, queue_id, path, op).hex())
        return 0
    if what == "answer":
        seconds = float(argv[4]) if len(argv) > 4 else 60
        verdict = wait_for(control, seconds, answer_of(int(argv[3])))
        if verdict is None:
            print("no answer")
            return 1
        print("deny" if verdict == 1 else "allow")
        return 0
    if what == "unregistered":
        seconds = float(argv[3]) if len(argv) > 3 else 60
        found = wait_for(control, seconds, lambda r: True if r[:1] == bytes([UNREGISTER]) else None)
        return 0 if found else 1
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
