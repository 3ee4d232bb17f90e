#!/usr/bin/python3
"""Fails when the project's libraries link each other in a cycle.

    cmake/check_library_cycles.py [BUILD_DIR]      (default: ./build)
    cmake/check_library_cycles.py --dot FILE.dot   (a graph written before)

Runs `cmake --graphviz` on the configured build folder (configuring it again
with its own cache, as a build does when a CMakeLists.txt changes), reads the
dependency graph and looks for strongly connected groups among the libraries
the project defines (imported targets such as GTest::gtest and system
libraries are left out). Prints every cycle found with its links and exits 1;
exits 0 and prints the number of libraries checked when there is none.
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# Shapes CMake gives to libraries in its graph (executables are eggs and
# custom targets boxes: nothing links them).
LIBRARY_SHAPES = {"octagon", "doubleoctagon", "tripleoctagon", "pentagon", "hexagon"}
NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]*)"\s*,\s*shape\s*=\s*(\w+)')
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def read_graph(text):
    """The project's libraries (id -> name) and the links between them."""
    libraries = {}
    for line in text.splitlines():
        m = NODE.match(line)
        if m and m.group(3) in LIBRARY_SHAPES and "::" not in m.group(2) and "/" not in m.group(2):
            libraries[m.group(1)] = m.group(2)
    links = {node: set() for node in libraries}
    for line in text.splitlines():
        m = EDGE.match(line)
        if m and m.group(1) in libraries and m.group(2) in libraries:
            links[m.group(1)].add(m.group(2))
    return libraries, links


def cycles(links):
    """Strongly connected groups of more than one library, or a library linking itself."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def visit(start):
        # Tarjan's algorithm without recursion: (node, iterator over its links).
        work = [(start, iter(sorted(links[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = counter[0]
                    counter[0] += 1
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(links[succ]))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1 or node in links[node]:
                    groups.append(sorted(group))

    for node in sorted(links):
        if node not in index:
            visit(node)
    return groups


def graph_of_build(build_dir):
    with tempfile.TemporaryDirectory(prefix="qiv-graph-") as tmp:
        dot = Path(tmp) / "deps.dot"
        run = subprocess.run(["cmake", f"--graphviz={dot}", str(build_dir)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0 or not dot.exists():
            sys.exit(f"cmake --graphviz failed on {build_dir}:\n{run.stderr}")
        return dot.read_text()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--dot", help="read this graph instead of running cmake")
    args = parser.parse_args()
    if args.dot:
        text = Path(args.dot).read_text()
    else:
        if not (Path(args.build_dir) / "CMakeCache.txt").exists():
            sys.exit(f"{args.build_dir} is not a configured build folder")
        text = graph_of_build(args.build_dir)
    libraries, links = read_graph(text)
    found = cycles(links)
    for group in found:
        names = sorted(libraries[n] for n in group)
        print("cycle between libraries: " + ", ".join(names))
        for node in group:
            for succ in sorted(links[node], key=lambda s: libraries[s]):
                if succ in group:
                    print(f"  {libraries[node]} -> {libraries[succ]}")
    if found:
        return 1
    print(f"no cycle between the {len(libraries)} libraries of the project")
    return 0


if __name__ == "__main__":
    sys.exit(main())
