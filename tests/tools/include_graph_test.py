#!/usr/bin/env python3
"""The layer check of tools/include_graph.py on small trees: a tree that keeps
its declared layers passes, and each way of breaking them fails, whether read
from the include lines as written or from what the compiler runs over a
compile_commands.json (where functions defined outside their module fail
too)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'include_graph.py')

LAYERS = """base
platform
diagnostics keep_awake
broker/git
broker/commands
broker/commands/registry
"""

CLEAN = {
    'src/base/text.hpp': '#pragma once\n#include <string>\n',
    'src/platform/files.hpp': '#pragma once\n#include "base/text.hpp"\n',
    'src/platform/files.cpp': '#include "platform/files.hpp"\n#include <vector>\n',
    'src/diagnostics.hpp': '#pragma once\n#include "platform/files.hpp"\n',
    'src/keep_awake.cpp': '#include "platform/files.hpp"\n',
    'src/broker/git/runner.hpp': '#pragma once\n#include "diagnostics.hpp"\n',
    'src/broker/commands/runner.hpp': '#pragma once\n#include "broker/git/runner.hpp"\n',
    'src/broker/commands/registry/registry_commands.cpp': '#include "broker/commands/runner.hpp"\n',
    'packages/lib/include/lib/api.hpp': '#pragma once\n#include <string>\n',
    'packages/lib/src/api.cpp': '#include "lib/api.hpp"\n#include <lib/api.hpp>\n',
}


def run(files, layers=LAYERS, clean=None, compiled=False):
    with tempfile.TemporaryDirectory() as root:
        tree = {**(CLEAN if clean is None else clean), **files, 'tools/layers.txt': layers}
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        argv = [sys.executable, TOOL, '--root', root]
        if compiled:
            # Every source of the tree as a unit of the build, the way CMake
            # writes them: src/ and each package's include folder on the path.
            commands = []
            for rel in sorted(tree):
                if rel.endswith('.cpp'):
                    source = os.path.join(root, rel)
                    commands.append({'directory': root, 'file': source,
                                     'arguments': ['c++', '-std=c++20', '-I' + os.path.join(root, 'src'),
                                                   '-I' + os.path.join(root, 'packages/lib/include'),
                                                   '-o', source + '.o', '-c', source]})
            with open(os.path.join(root, 'compile_commands.json'), 'w', encoding='utf-8') as f:
                json.dump(commands, f)
            argv += ['--compile-commands', os.path.join(root, 'compile_commands.json')]
        done = subprocess.run(argv, capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


class LayerCheck(unittest.TestCase):
    def test_a_tree_that_keeps_its_layers_passes(self):
        status, out = run({})
        self.assertEqual(status, 0, out)

    def test_each_way_of_breaking_the_layers_fails(self):
        cases = [
            # No cycle: a derived order would just lift keep_awake above git.
            ('an acyclic upward include', {'src/keep_awake.cpp': '#include "broker/git/runner.hpp"\n'},
             'keep_awake (layer 2) -> broker/git (layer 3)  [upward]'),
            ('an include sideways on one layer', {'src/keep_awake.cpp': '#include "diagnostics.hpp"\n'},
             'keep_awake (layer 2) -> diagnostics (layer 2)  [sideways]'),
            ('a project header in angle brackets from platform/',
             {'src/platform/files.cpp': '#include <diagnostics.hpp>\n'},
             'platform (layer 1) -> diagnostics (layer 2)  [upward]'),
            ('a relative include of src/ from packages/',
             {'packages/lib/src/api.cpp': '#include "../../../src/base/text.hpp"\n'},
             'packages/lib/src/api.cpp:1 -> ../../../src/base/text.hpp (a file of src/)'),
            ('an include of src/ from packages/ in angle brackets',
             {'packages/lib/src/api.cpp': '#include <platform/files.hpp>\n'},
             'packages/lib/src/api.cpp:1 -> platform/files.hpp (a file of src/)'),
            ('a module without a declared layer', {'src/billing.cpp': '#include "base/text.hpp"\n'},
             'billing: a module of src/ without a layer'),
            # A family folder under broker/commands/ is a module above the
            # machinery, not a part of it.
            ('the command machinery including a family of bodies',
             {'src/broker/commands/runner.cpp': '#include "broker/commands/registry/registry_commands.hpp"\n',
              'src/broker/commands/registry/registry_commands.hpp': '#pragma once\n'},
             'broker/commands (layer 4) -> broker/commands/registry (layer 5)  [upward]'),
            ('a command family without a declared layer',
             {'src/broker/commands/grants/grant_commands.cpp': '#include "broker/commands/runner.hpp"\n'},
             'broker/commands/grants: a module of src/ without a layer'),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                status, out = run(files)
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)


# A tree whose functions are each defined in the module that declares them:
# an overload set of the JSON style, a member, a template specialisation.
COMPILED_CLEAN = {
    **CLEAN,
    'src/base/json.hpp': ('#pragma once\nnamespace base {\nstruct Writer {};\n'
                          'template <class T> struct Tag {};\n'
                          'template <class T> int json_read(Tag<T>);\n'
                          'void json_write(Writer&, int);\n}\n'),
    'src/base/json.cpp': ('#include "base/json.hpp"\nnamespace base {\n'
                          'template <> int json_read(Tag<int>) { return 1; }\n'
                          'void json_write(Writer&, int) {}\n}\n'),
    'src/broker/git/runner.hpp': ('#pragma once\n#include "diagnostics.hpp"\n#include "base/json.hpp"\n'
                                  'namespace git {\nstruct Runner { int run() const; };\n'
                                  'struct Status {};\nvoid json_write(base::Writer&, const Status&);\n}\n'),
    'src/broker/git/runner.cpp': ('#include "broker/git/runner.hpp"\nnamespace git {\n'
                                  'int Runner::run() const { return 0; }\n'
                                  'void json_write(base::Writer&, const Status&) {}\n}\n'),
}


class CompiledCheck(unittest.TestCase):
    """The same rules over what the compiler runs, and functions defined
    where they are declared."""

    def test_a_tree_that_keeps_its_layers_and_definitions_passes(self):
        status, out = run({}, clean=COMPILED_CLEAN, compiled=True)
        self.assertEqual(status, 0, out)
        self.assertIn('functions declared in one module and defined in another: 0', out)

    def test_each_breach_the_compiler_sees_fails(self):
        cases = [
            # The include line names a macro: only the preprocessor knows
            # which file it opens.
            ('an upward include through a macro',
             {'src/keep_awake.cpp': '#define GIT_RUNNER "broker/git/runner.hpp"\n#include GIT_RUNNER\n'},
             ['keep_awake (layer 2) -> broker/git (layer 3)  [upward]',
              'src/keep_awake.cpp:2 -> broker/git/runner.hpp']),
            # The header reached through a unit is what wrote the include, and
            # the breach is its own even where the unit had included the
            # target before (the second include then opens nothing).
            ("a header's own upward include, reached only through a unit",
             {'src/platform/paths.hpp': '#pragma once\n#include "diagnostics.hpp"\n',
              'src/platform/files.cpp': ('#include "diagnostics.hpp"\n#include "platform/files.hpp"\n'
                                         '#include "platform/paths.hpp"\n')},
             ['platform (layer 1) -> diagnostics (layer 2)  [upward]',
              'src/platform/paths.hpp:2 -> diagnostics.hpp']),
            ('an include of src/ from packages/ through a macro',
             {'packages/lib/src/api.cpp': '#define HOST "../../../src/base/text.hpp"\n#include HOST\n'},
             ['packages/lib/src/api.cpp:2 -> ../../../src/base/text.hpp (a file of src/)']),
            ('a free function of a lower module defined above it',
             {'src/broker/commands/runner.cpp': ('#include "broker/commands/runner.hpp"\n'
                                                 'namespace git { void json_write(base::Writer&, const Status&) {} }\n'),
              'src/broker/git/runner.cpp': ('#include "broker/git/runner.hpp"\nnamespace git {\n'
                                            'int Runner::run() const { return 0; }\n}\n')},
             ['git::json_write(base::Writer &, const git::Status &): declared in broker/git at '
              'src/broker/git/runner.hpp:7, defined in broker/commands at src/broker/commands/runner.cpp:2']),
            ('a member function defined in a module beside its class',
             {'src/broker/commands/registry/registry_commands.cpp': (
                 '#include "broker/commands/runner.hpp"\nint git::Runner::run() const { return 1; }\n'),
              'src/broker/git/runner.cpp': ('#include "broker/git/runner.hpp"\nnamespace git {\n'
                                            'void json_write(base::Writer&, const Status&) {}\n}\n')},
             ['git::Runner::run(): declared in broker/git at src/broker/git/runner.hpp:5, '
              'defined in broker/commands/registry at src/broker/commands/registry/registry_commands.cpp:2']),
            ('a specialisation declared in one module and defined in another',
             {'src/base/json.hpp': COMPILED_CLEAN['src/base/json.hpp'].replace(
                 'void json_write', 'template <> int json_read(Tag<char>);\nvoid json_write'),
              'src/platform/files.cpp': ('#include "platform/files.hpp"\n#include "base/json.hpp"\n'
                                         'template <> int base::json_read(base::Tag<char>) { return 2; }\n')},
             ['defined in platform at src/platform/files.cpp:3']),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                status, out = run(files, clean=COMPILED_CLEAN, compiled=True)
                self.assertEqual(status, 1, out)
                for line in expected:
                    self.assertIn(line, out)

    def test_a_listed_definition_passes_until_it_is_gone(self):
        moved = {'src/broker/commands/runner.cpp': ('#include "broker/commands/runner.hpp"\n'
                                                    'int git::Runner::run() const { return 1; }\n'),
                 'src/broker/git/runner.cpp': ('#include "broker/git/runner.hpp"\nnamespace git {\n'
                                               'void json_write(base::Writer&, const Status&) {}\n}\n'),
                 'tools/known_cross_module_definitions.txt': '# shrinks to empty\ngit::Runner::run()\n'}
        status, out = run(moved, clean=COMPILED_CLEAN, compiled=True)
        self.assertEqual(status, 0, out)
        self.assertIn('(and 1 still allowed)', out)
        status, out = run({'tools/known_cross_module_definitions.txt': 'git::Runner::run()\n'},
                          clean=COMPILED_CLEAN, compiled=True)
        self.assertEqual(status, 0, out)
        self.assertIn('no longer defined outside its module (take it off the list): git::Runner::run()', out)

    def test_a_unit_the_compiler_cannot_read_fails(self):
        status, out = run({'src/keep_awake.cpp': '#include "platform/missing.hpp"\n'},
                          clean=COMPILED_CLEAN, compiled=True)
        self.assertEqual(status, 1, out)
        self.assertIn("'platform/missing.hpp' file not found", out)


if __name__ == '__main__':
    unittest.main()
