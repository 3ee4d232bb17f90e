#!/usr/bin/env python3
"""Writes the slow test bases of the monitor's benchmark: the demo bases
(qivgen.demo), whose standard entry module spends a fixed amount of work on
every file before its first entry (tools/modules/slow_std_entry.asm).

    PYTHONPATH=tools/qivgen python3 bench/monitor/make_slow_bases.py <output folder>

writes <output>/bases and <output>/trusted.key as qivgen.demo does.
"""
import sys

from qivgen import demo

_plain_description = demo.demo_description


def slow_description():
    description, threats, names = _plain_description()
    base = description["bases"]["demo.avc"]
    base["std_entry"] = False
    base["blocks"].append({"type": "modules", "kind": 0, "modules": ["slow_std_entry"]})
    return description, threats, names


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        sys.exit(2)
    demo.demo_description = slow_description
    demo.build_demo(sys.argv[1])
