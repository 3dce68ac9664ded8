#!/usr/bin/env python3
"""Checks the include graph of src/ against the declared layers of its folders.

Every `#include` line of src/ and of packages/, quoted or in angle brackets,
is resolved the way the build resolves it (beside the including file, then
from src/, then from a package's include folder; a path with "../" is
followed as written). Each file of src/ belongs to a module:

  - a folder directly under src/ is one module (src/auth/runtime/ is part of
    auth), except src/broker/, where every subfolder is a module of its own
    (broker/commands, ...) and the files directly in it form the module broker;
  - likewise every subfolder of src/broker/commands/ is a module of its own
    (broker/commands/registry, ...: the command bodies of one family, above
    their domain), while the files directly in src/broker/commands/ form the
    module broker/commands (the command machinery every body stands on);
  - a file directly under src/ (src/x.cpp) is a module of its own, unless a
    folder of the same name stands beside it: src/x.hpp beside src/x/ belongs
    to that folder's module. The same holds for src/broker/X.hpp beside
    src/broker/X/.

The layers are declared in tools/layers.txt, bottom-up, one layer per line.
Rules (any breach makes the exit status 1):
  - every module of src/ has a declared layer, and every declared module
    exists;
  - a module includes only modules on lower layers (no include sideways on
    one layer or upward, however it is written);
  - nothing under packages/ includes a file of src/.

Cycles between the files of src/ are printed as well, a file and its header
counted as one unit (x.cpp including y.hpp while y.hpp includes x.hpp makes
x and y a cycle), but they do not change the exit status.

With --compile-commands (a build's compile_commands.json) the includes are
not read from the lines as written but from what the compiler runs on every
unit of src/ and packages/ (tools/compiled_units.py): an include whose file a
macro names, and every include of a header, however the header is reached,
counted for the file that wrote it. The same pass fails on every function
(free, member, template or specialisation; each overload on its own)
declared in one module and defined in another, printing both places; the
ones still allowed are listed in tools/known_cross_module_definitions.txt.

  tools/include_graph.py                print, exit 1 on any breach
  tools/include_graph.py --report-only  print, always exit 0
  tools/include_graph.py --layers       also print every layer's modules
  tools/include_graph.py --compile-commands build/asan/compile_commands.json
"""

import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.cc', '.ipp', '.inc')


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
                yield number, m.group(2), m.group(1) == '<'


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

    def resolve(self, including, target, angled):
        """The file an include names, or None for one outside the project.

        Files of packages/ are resolved against src/ too: the build would not
        find them there, but an include that names one is a breach to report,
        not a system header to pass over."""
        candidates = [] if angled else [os.path.join(os.path.dirname(including), target)]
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
        if len(parts) >= 4 and parts[1] == 'commands':
            return 'broker/commands/' + parts[2]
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


def read_layers(path):
    """module -> layer (0 at the bottom), from the declared table."""
    layer_of, problems = {}, []
    level = 0
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            for module in line.split():
                if module in layer_of:
                    problems.append(f'{path}:{number}: {module} is declared twice')
                layer_of[module] = level
            level += 1
    return layer_of, problems


def written_edges(tree):
    """(file, line, target as written, resolved file) of every include line
    of src/ and packages/, resolved by hand."""
    tops = [tree.src] + ([tree.packages] if os.path.isdir(tree.packages) else [])
    for top in tops:
        for path in source_files(top):
            for number, target, angled in includes_of(path):
                resolved = tree.resolve(path, target, angled)
                if resolved is not None:
                    yield path, number, target, resolved


def compiled_edges(tree, includes):
    """The same, of every include the compiler ran in a file of src/ or
    packages/, whatever macro named its file, each once."""
    own = (tree.src + os.sep, tree.packages + os.sep)
    return sorted({edge for edge in includes if edge[0].startswith(own)})


def cross_module_definitions(tree, functions):
    """(function, declared at, defined at) of every function declared in one
    module and defined in another, each pair of places once."""
    places = defaultdict(lambda: (set(), set(), set()))   # usr -> names, declared, defined
    for usr, name, path, line, defined in functions:
        names, declared, definitions = places[usr]
        names.add(name)
        (definitions if defined else declared).add((path, line))
    breaches = []
    for usr, (names, declared, definitions) in places.items():
        for def_path, def_line in sorted(definitions):
            there = tree.module_of(def_path)
            if there is None:
                continue
            for decl_path, decl_line in sorted(declared):
                here = tree.module_of(decl_path)
                if here is not None and here != there:
                    breaches.append((min(names), here, f'{tree.rel(decl_path)}:{decl_line}',
                                     there, f'{tree.rel(def_path)}:{def_line}'))
    return sorted(breaches)


def read_allowed(path):
    """The functions still allowed to be defined outside their module."""
    allowed = set()
    if path and os.path.isfile(path):
        with open(path, encoding='utf-8') as f:
            for line in f:
                line = line.split('#', 1)[0].strip()
                if line:
                    allowed.add(line)
    return allowed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--report-only', action='store_true',
                        help='print what breaks the rules but exit 0')
    parser.add_argument('--layers', action='store_true', help="print every layer's modules")
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    parser.add_argument('--table', help='the declared layers (default: ROOT/tools/layers.txt)')
    parser.add_argument('--compile-commands', metavar='FILE',
                        help="read the includes the compiler runs on a build's units (its "
                             'compile_commands.json), and check where functions are defined')
    parser.add_argument('--allowed', metavar='FILE',
                        help='functions still allowed to be defined outside their module '
                             '(default: ROOT/tools/known_cross_module_definitions.txt)')
    args = parser.parse_args()

    tree = Tree(os.path.realpath(args.root))
    table = args.table or os.path.join(tree.root, 'tools', 'layers.txt')
    layer_of, table_problems = read_layers(table)
    modules = set()
    module_edges = defaultdict(set)       # module -> modules it includes
    why = defaultdict(list)               # (from, to) -> ["file:line -> target"]
    unit_edges = defaultdict(set)
    unit_why = defaultdict(list)
    package_breaches = []

    for path in source_files(tree.src):
        modules.add(tree.module_of(path))
    if args.compile_commands:
        import compiled_units
        includes, functions, unreadable = compiled_units.read(args.compile_commands, tree.root)
        edges = compiled_edges(tree, includes)
    else:
        functions, unreadable = [], []
        edges = written_edges(tree)

    for path, number, target, resolved in edges:
        here = tree.module_of(path)
        there = tree.module_of(resolved)
        if here is None:
            if there is not None:
                package_breaches.append(f'{tree.rel(path)}:{number} -> {target} (a file of src/)')
            continue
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

    undeclared = sorted(m for m in modules if m not in layer_of)
    table_problems += [f'{m}: a module of src/ without a layer in {tree.rel(table)}' for m in undeclared]
    table_problems += [f'{m}: declared in {tree.rel(table)} but not a module of src/'
                       for m in sorted(set(layer_of) - modules)]
    not_down = sorted((a, b) for a, targets in module_edges.items() for b in targets
                      if a in layer_of and b in layer_of and layer_of[b] >= layer_of[a])
    module_cycles = strongly_connected(modules, module_edges)
    unit_cycles = strongly_connected(set(unit_edges) | {b for t in unit_edges.values() for b in t},
                                     unit_edges)

    height = max(layer_of.values()) + 1 if layer_of else 0
    print(f'include graph of src/: {len(modules)} modules on {height} declared layers, '
          f'{sum(len(t) for t in module_edges.values())} edges between them')
    if args.layers:
        for level in range(height):
            print(f'  layer {level}: {" ".join(sorted(m for m in layer_of if layer_of[m] == level))}')
    for problem in table_problems:
        print(f'  {problem}')

    print(f'includes that do not run down the declared layers: {sum(len(why[e]) for e in not_down)}')
    for a, b in not_down:
        kind = 'sideways' if layer_of[a] == layer_of[b] else 'upward'
        print(f'  {a} (layer {layer_of[a]}) -> {b} (layer {layer_of[b]})  [{kind}]')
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

    cross, stale = [], []
    if args.compile_commands:
        allowed = read_allowed(args.allowed or os.path.join(tree.root, 'tools', 'known_cross_module_definitions.txt'))
        found = cross_module_definitions(tree, functions)
        cross = [b for b in found if b[0] not in allowed]
        stale = sorted(allowed - {b[0] for b in found})
        print(f'units the compiler front end could not read: {len(unreadable)}')
        for problem in unreadable:
            print(f'  {problem}')
        print(f'functions declared in one module and defined in another: {len(cross)}'
              f' (and {len(found) - len(cross)} still allowed)')
        for name, here, declared, there, defined in cross:
            print(f'  {name}: declared in {here} at {declared}, defined in {there} at {defined}')
        for name in stale:
            print(f'  allowed but no longer defined outside its module (take it off the list): {name}')

    broken = table_problems or not_down or module_cycles or package_breaches or cross or unreadable
    if broken and not args.report_only:
        print('include graph: the declared layering is broken (see above)')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
