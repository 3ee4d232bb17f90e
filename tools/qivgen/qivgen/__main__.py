"""Command line of the test-data generator.

    python3 -m qivgen keygen NAME PRIVATE.json PUBLIC.key [--text]
    python3 -m qivgen sign FILE KEY.json [KEY.json ...] [--out OUT]
    python3 -m qivgen tree TREE.json OUT [--interval N] [--container TEXT]
                                         [--stages crc,scramble,pack]
    python3 -m qivgen dump TREE.json
    python3 -m qivgen lzpack IN OUT      (the updater's LZ packer)
    python3 -m qivgen source OUT KEY.json [KEY.json ...] [--version N] [--plain]
                                         [--count N --size BYTES]
                                         (an update source tree, see source.py)

TREE.json describes a node as {"id": ..., "value": ..., "props": [[id,
value], ...], "children": [...]}; ids may be numbers or "0x..." texts; byte
values are written {"hex": "..."}; arrays are lists or {"array": [...],
"delta": n}.
"""
import argparse
import json
import sys

from . import container, datatree, lz, sign5, source


def _id(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def _value(v):
    if isinstance(v, dict) and "hex" in v:
        return bytes.fromhex(v["hex"])
    if isinstance(v, dict) and "array" in v:
        return datatree.Array([_value(x) for x in v["array"]], v.get("delta", 1))
    if isinstance(v, list):
        return [_value(x) for x in v]
    return v


def node_from_json(d):
    return datatree.Node(_id(d["id"]), _value(d.get("value")),
                         [(_id(p), _value(v)) for p, v in d.get("props", [])],
                         [node_from_json(c) for c in d.get("children", [])],
                         own=d.get("own"))


def main(argv=None):
    ap = argparse.ArgumentParser(prog="qivgen", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("keygen", help="make a signature-5 key pair")
    k.add_argument("name")
    k.add_argument("private")
    k.add_argument("public")
    k.add_argument("--text", action="store_true", help="write the public key in text form")
    s = sub.add_parser("sign", help="append signature-5 blocks")
    s.add_argument("file")
    s.add_argument("keys", nargs="+")
    s.add_argument("--out")
    t = sub.add_parser("tree", help="write a data-tree stream or container")
    t.add_argument("json")
    t.add_argument("out")
    t.add_argument("--interval", type=int, default=0)
    t.add_argument("--container", help="header text: write a container file")
    t.add_argument("--stages", default="", help="stages from the outside in")
    d = sub.add_parser("dump", help="canonical dump of a tree description")
    d.add_argument("json")
    z = sub.add_parser("lzpack", help="pack a file with the updater's LZ packer")
    z.add_argument("input")
    z.add_argument("out")
    u = sub.add_parser("source", help="write an update source tree")
    u.add_argument("out")
    u.add_argument("keys", nargs="+")
    u.add_argument("--version", type=int, default=1)
    u.add_argument("--plain", action="store_true", help="every file in the top folder")
    u.add_argument("--count", type=int, default=0, help="numbered bases instead of three")
    u.add_argument("--size", type=int, default=0, help="bytes of each numbered base")
    a = ap.parse_args(argv)

    if a.cmd == "keygen":
        pair = sign5.make_key_pair(a.name.encode())
        sign5.save_key_pair(pair, a.private)
        with open(a.public, "wb") as f:
            f.write(sign5.key_text(pair["public"]).encode() if a.text else pair["public"])
    elif a.cmd == "sign":
        with open(a.file, "rb") as f:
            content = f.read()
        pairs = [sign5.load_key_pair(p) for p in a.keys]
        with open(a.out or a.file, "wb") as f:
            f.write(sign5.sign(content, pairs))
    elif a.cmd == "tree":
        with open(a.json) as f:
            root = node_from_json(json.load(f))
        data = datatree.write_stream(root, a.interval)
        stages = [x for x in a.stages.split(",") if x]
        if a.container is not None:
            data = container.container_file(data, a.container.encode(), stages)
        elif stages:
            data = container.wrap(data, stages)
        with open(a.out, "wb") as f:
            f.write(data)
    elif a.cmd == "dump":
        with open(a.json) as f:
            sys.stdout.write(datatree.dump(node_from_json(json.load(f))))
    elif a.cmd == "lzpack":
        with open(a.input, "rb") as f:
            data = f.read()
        with open(a.out, "wb") as f:
            f.write(lz.pack_exact(data))
    elif a.cmd == "source":
        pairs = [sign5.load_key_pair(p) for p in a.keys]
        source.write_source(a.out, version=a.version, pairs=pairs, plain=a.plain,
                            count=a.count, size=a.size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
