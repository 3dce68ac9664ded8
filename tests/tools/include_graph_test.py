#!/usr/bin/env python3
"""The layer check of tools/include_graph.py on small trees: a tree that keeps
its declared layers passes, and each way of breaking them fails."""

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


def run(files, layers=LAYERS):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**CLEAN, **files, 'tools/layers.txt': layers}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        done = subprocess.run([sys.executable, TOOL, '--root', root],
                              capture_output=True, text=True, check=False)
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


if __name__ == '__main__':
    unittest.main()
