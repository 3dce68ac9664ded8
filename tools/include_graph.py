#!/usr/bin/env python3
"""Prints the include graph of src/ between its folders: the includes that run
upward and the cycles.

Every `#include "..."` line of src/ (and of packages/) is resolved the way the
build resolves it (beside the including file, then from src/, then from a
package's include folder). Each file of src/ belongs to a module:

  - a folder directly under src/ is one module (src/auth/runtime/ is part of
    auth), except src/broker/, where every subfolder is a module of its own
    (broker/commands, ...) and the files directly in it form the module broker;
  - a file directly under src/ (src/startup.cpp) is a module of its own, unless
    a folder of the same name stands beside it: src/kavri_daemon.hpp declares
    the same namespace as src/kavri_daemon/ and belongs to it. The same holds
    for src/broker/X.hpp beside src/broker/X/.

Rules (any breach makes the exit status 1):
  - base/ includes nothing outside base/; platform/ nothing outside platform/
    and base/;
  - no cycle between modules;
  - nothing under packages/ includes a file of src/.

Cycles between the files of src/ are printed as well, a file and its header
counted as one unit (x.cpp including y.hpp while y.hpp includes x.hpp makes
x and y a cycle), but they do not change the exit status.

Modules above platform/ are put on layers from the graph itself: layer 0 is
base/, 1 platform/, and every other module sits one above the highest module
it includes. An include inside a cycle that runs against that order (found by
a depth-first walk from the modules nothing includes) is printed as upward too.

  tools/include_graph.py                print, exit 1 on any breach
  tools/include_graph.py --report-only  print, always exit 0
  tools/include_graph.py --layers       also print every module's layer
"""

import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.cc', '.ipp', '.inc')
FLOOR = {'base': 0, 'platform': 1}
# What each floor module may include besides itself.
FLOOR_ALLOWED = {'base': set(), 'platform': {'base'}}


def source_files(top):
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def includes_of(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


class Tree:
    def __init__(self, root):
        self.root = root
        self.src = os.path.join(root, 'src')
        self.packages = os.path.join(root, 'packages')
        self.package_includes = []
        if os.path.isdir(self.packages):
            for name in sorted(os.listdir(self.packages)):
                inc = os.path.join(self.packages, name, 'include')
                if os.path.isdir(inc):
                    self.package_includes.append(inc)

    def rel(self, path):
        return os.path.relpath(path, self.root)

    def resolve(self, including, target):
        candidates = [os.path.join(os.path.dirname(including), target)]
        if not including.startswith(self.packages + os.sep):
            candidates.append(os.path.join(self.src, target))
        candidates += [os.path.join(inc, target) for inc in self.package_includes]
        for c in candidates:
            if os.path.isfile(c):
                return os.path.normpath(c)
        return None

    def module_of(self, path):
        """The module of a file under src/, or None for files outside it."""
        rel = os.path.relpath(path, self.src)
        if rel.startswith('..'):
            return None
        parts = rel.split(os.sep)
        stem = os.path.splitext(parts[0])[0]
        if len(parts) == 1:
            # src/X.hpp beside src/X/ belongs to it; any other file is its own.
            return stem
        top = parts[0]
        if top != 'broker':
            return top
        if len(parts) >= 3:
            return 'broker/' + parts[1]
        inner = os.path.splitext(parts[1])[0]
        if os.path.isdir(os.path.join(self.src, 'broker', inner)):
            return 'broker/' + inner
        return 'broker'

    @staticmethod
    def unit_of(path):
        return os.path.splitext(path)[0]


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, iterative; returns the components of more than one node."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return sorted(result)


def shortest_path(start, goal, edges):
    """The shortest include chain from start to goal, or None."""
    previous = {start: None}
    queue = [start]
    for node in queue:
        if node == goal:
            path = [node]
            while previous[path[-1]] is not None:
                path.append(previous[path[-1]])
            return list(reversed(path))
        for nxt in sorted(edges.get(node, ())):
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return None


def shortest_cycle(component, edges):
    """One cycle through the first node of a component, as a list of nodes."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    for node in queue:
        for nxt in sorted(edges.get(node, ())):
            if nxt not in members:
                continue
            if nxt == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return component


def against_order(nodes, edges, weight):
    """The includes that run against the graph's own top-to-bottom order.

    The order is the greedy one of Eades, Lin and Smyth, with each edge
    weighted by its number of include lines: modules that include nothing left
    go to the bottom, modules nothing includes any more to the top, and
    otherwise the module whose includes outweigh its includers goes next to
    the top. base/ and platform/ are held at the bottom. Where two folders
    include each other, the side with fewer include lines is the upward one.
    """
    rest = set(nodes) - set(FLOOR)
    out = {n: {m for m in edges.get(n, ()) if m in rest and m != n} for n in rest}
    into = {n: set() for n in rest}
    for n, targets in out.items():
        for m in targets:
            into[m].add(n)
    top, bottom = [], []
    while rest:
        changed = True
        while changed:
            changed = False
            for n in sorted(rest):
                if not out[n]:
                    bottom.insert(0, n)
                elif not into[n]:
                    top.append(n)
                else:
                    continue
                rest.discard(n)
                for m in out[n]:
                    into[m].discard(n)
                for m in into[n]:
                    out[m].discard(n)
                changed = True
        if rest:
            n = max(sorted(rest), key=lambda x: sum(weight[(x, m)] for m in out[x])
                    - sum(weight[(m, x)] for m in into[x]))
            top.append(n)
            rest.discard(n)
            for m in out[n]:
                into[m].discard(n)
            for m in into[n]:
                out[m].discard(n)
    order = top + bottom + sorted(FLOOR, key=lambda f: -FLOOR[f])
    position = {n: i for i, n in enumerate(order)}
    return {(a, b) for a, targets in edges.items() for b in targets
            if a in position and b in position and position[a] > position[b]}


def layers(nodes, edges):
    """Height of each module over an acyclic graph; base/ 0, platform/ 1."""
    height = {}

    def visit(node):
        if node in height:
            return height[node]
        height[node] = 0
        below = [visit(n) for n in edges.get(node, ()) if n != node]
        height[node] = max([FLOOR.get(node, 0)] + [b + 1 for b in below])
        if node not in FLOOR:
            height[node] = max(height[node], max(FLOOR.values()) + 1)
        return height[node]

    sys.setrecursionlimit(10000)
    for n in sorted(nodes):
        visit(n)
    return height


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--report-only', action='store_true',
                        help='print what breaks the rules but exit 0')
    parser.add_argument('--layers', action='store_true', help="print every module's layer")
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    args = parser.parse_args()

    tree = Tree(os.path.abspath(args.root))
    modules = set()
    module_edges = defaultdict(set)       # module -> modules it includes
    why = defaultdict(list)               # (from, to) -> ["file:line -> target"]
    unit_edges = defaultdict(set)
    unit_why = defaultdict(list)
    package_breaches = []

    for path in source_files(tree.src):
        here = tree.module_of(path)
        modules.add(here)
        for number, target in includes_of(path):
            resolved = tree.resolve(path, target)
            if resolved is None:
                continue
            there = tree.module_of(resolved)
            if there is None:
                continue
            modules.add(there)
            if there != here:
                module_edges[here].add(there)
                why[(here, there)].append(f'{tree.rel(path)}:{number} -> {target}')
            a, b = tree.unit_of(path), tree.unit_of(resolved)
            if a != b:
                unit_edges[a].add(b)
                unit_why[(a, b)].append(f'{tree.rel(path)}:{number} -> {target}')

    for path in source_files(tree.packages) if os.path.isdir(tree.packages) else ():
        for number, target in includes_of(path):
            resolved = tree.resolve(path, target)
            if resolved is None and os.path.isfile(os.path.join(tree.src, target)):
                package_breaches.append(f'{tree.rel(path)}:{number} -> {target} (a file of src/)')

    floor_breaches = sorted((a, b) for a, targets in module_edges.items() if a in FLOOR
                            for b in targets if b not in FLOOR_ALLOWED[a])
    remaining = {a: {b for b in targets if (a, b) not in floor_breaches}
                 for a, targets in module_edges.items()}
    weight = defaultdict(int, {e: len(lines) for e, lines in why.items()})
    upstream = against_order(modules, remaining, weight)
    acyclic = {a: {b for b in targets if (a, b) not in upstream}
               for a, targets in remaining.items()}
    height = layers(modules, acyclic)
    upward = floor_breaches + sorted(upstream)

    module_cycles = strongly_connected(modules, module_edges)
    unit_cycles = strongly_connected(set(unit_edges) | {b for t in unit_edges.values() for b in t},
                                     unit_edges)

    print(f'include graph of src/: {len(modules)} modules on '
          f'{max(height.values()) + 1 if height else 0} layers, '
          f'{sum(len(t) for t in module_edges.values())} edges between them')
    if args.layers:
        for level in range(max(height.values()) + 1 if height else 0):
            names = sorted(m for m in modules if height[m] == level)
            print(f'  layer {level}: {" ".join(names)}')

    print(f'upward includes: {sum(len(why[e]) for e in upward)} '
          f'({len(floor_breaches)} edges out of base/ or platform/, '
          f'{len(upstream)} more against the layer order)')
    for a, b in upward:
        kind = 'out of base/ or platform/' if (a, b) in floor_breaches else 'against the order'
        back = shortest_path(b, a, module_edges)
        closes = f'; cycle {" -> ".join([a] + back)}' if back else ''
        print(f'  {a} -> {b}  [{kind}{closes}]')
        for line in why[(a, b)]:
            print(f'      {line}')

    print(f'cycles between modules: {len(module_cycles)}')
    for component in module_cycles:
        print(f'  {{{", ".join(component)}}}: e.g. {" -> ".join(shortest_cycle(component, module_edges))}')

    print(f'cycles between files, a source and its header as one (shown, not enforced): '
          f'{len(unit_cycles)}')
    for component in unit_cycles:
        cycle = shortest_cycle(component, unit_edges)
        print(f'  {" -> ".join(os.path.relpath(u, tree.src) for u in cycle)}')
        for a, b in zip(cycle, cycle[1:]):
            for line in unit_why[(a, b)]:
                print(f'      {line}')

    print(f'includes from packages/ into src/: {len(package_breaches)}')
    for line in package_breaches:
        print(f'  {line}')

    broken = floor_breaches or module_cycles or package_breaches
    if broken and not args.report_only:
        print('include graph: the layering rules are broken (see above)')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
