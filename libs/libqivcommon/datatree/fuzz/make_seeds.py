#!/usr/bin/env python3
"""Seeds of the data-tree fuzzers, made with qivgen:

    PYTHONPATH=tools/qivgen python3 make_seeds.py SEEDS_ROOT
writes SEEDS_ROOT/<fuzzer>/seed-N files."""
import os
import sys

from qivgen import container, datatree as dt, sign5
from qivgen.datatree import Array, Node, make_id

root_dir = sys.argv[1]


def put(fuzzer, items):
    d = os.path.join(root_dir, fuzzer)
    os.makedirs(d, exist_ok=True)
    for i, data in enumerate(items):
        with open(os.path.join(d, "seed-%d" % i), "wb") as f:
            f.write(data)


tree = Node(make_id(7, 1), 1, props=[(make_id(40, 2), "text"), (make_id(41, 3), "wide"),
                                     (make_id(42, 4), b"\x00\x01\x02"),
                                     (make_id(10, 5, True), [1, 0, 1]),
                                     (make_id(40, 6, True), Array(["a", "bc"], 2))],
            children=[Node(make_id(5, 2), 5), Node(make_id(3, 3), 3, children=[Node(make_id(1, 9))])])
streams = [dt.write_stream(tree, n) for n in (0, 11, 64)]
put("qiv_fuzz_dtstream", streams)
put("qiv_fuzz_container", [container.wrap(streams[1], s, block_size=50)
                           for s in ([], ["crc"], ["pack"], ["scramble"], ["crc", "scramble", "pack"])]
    + [container.container_file(streams[0], b"hdr")])
pair = sign5.make_key_pair(b"Fuzz seed key for signing")
content = b"content\r\n; of a file" * 5
put("qiv_fuzz_sign5", [sign5.sign(content, [pair]), pair["public"] + sign5.sign(b"x", [pair]),
                       sign5.key_text(pair["public"]).encode() + b"\0"])
