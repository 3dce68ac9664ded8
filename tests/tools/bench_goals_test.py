#!/usr/bin/env python3
"""The goal check of tools/bench_goals.py on small benchmark outputs: the
median of at least five repetitions decides, and a missed goal, a lower bound,
too few repetitions or a benchmark that reported nothing makes the run fail."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'bench_goals.py')


def entry(name, real_time=1.0, unit='ms', run_type='iteration', **counters):
    return {'name': name, 'run_name': name, 'run_type': run_type, 'real_time': real_time,
            'time_unit': unit, **counters}


def check(goal_rows, outputs, partial=False):
    with tempfile.TemporaryDirectory() as d:
        goals = os.path.join(d, 'goals.tsv')
        with open(goals, 'w', encoding='utf-8') as f:
            f.write('# a comment line\n' + ''.join('\t'.join(r) + '\n' for r in goal_rows))
        for program, entries in outputs.items():
            with open(os.path.join(d, program + '.json'), 'w', encoding='utf-8') as f:
                json.dump({'benchmarks': entries}, f)
        done = subprocess.run([sys.executable, TOOL, goals, d] + (['--partial'] if partial else []),
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


class GoalCheck(unittest.TestCase):
    def test_verdicts(self):
        # Five repetitions: median 1.5, lowest 1.1, highest 1.9; the aggregate
        # entry is not a repetition.
        repeated = [entry('BM_A', ratio=r) for r in (1.9, 1.1, 1.5, 1.6, 1.2)] + \
            [entry('BM_A', run_type='aggregate', ratio=1.0)]
        five = lambda name, **counters: [entry(name, **counters) for _ in range(5)]
        cases = [
            ('the median meets an upper bound', ['p', 'BM_A', 'ratio', '<=', '1.5'], {'p': repeated}, 0, '1.1..1.9'),
            ('the best repetition alone does not', ['p', 'BM_A', 'ratio', '<=', '1.4'], {'p': repeated}, 1,
             'MISSED'),
            ('a lower bound on the median', ['p', 'BM_A', 'ratio', '>=', '1.5'], {'p': repeated}, 0, 'met'),
            ('nor the highest repetition alone', ['p', 'BM_A', 'ratio', '>=', '1.6'], {'p': repeated}, 1,
             'MISSED'),
            ('a strict bound at the figure', ['p', 'BM_A', 'ratio', '<', '1.5'], {'p': repeated}, 1, 'MISSED'),
            ('fewer than five repetitions', ['p', 'BM_A', 'ratio', '<=', '2'],
             {'p': [entry('BM_A', ratio=1.0)] * 3}, 1, 'not enough repetitions (3 of 5)'),
            ('times of two benchmarks, across units',
             ['p', 'BM_A', 'time/BM_B', '<=', '1.2'],
             {'p': [entry('BM_A', 1100, 'us')] * 5 + [entry('BM_B', 1.0, 'ms')] * 5}, 0, '1.1 '),
            ('a goal names its benchmark without how it runs',
             ['p', 'BM_C/size:1', 'ratio', '<=', '1.4'],
             {'p': five('BM_C/size:1/min_time:2.000/repeats:5/real_time', ratio=1.2) +
              five('BM_C/size:2/min_time:2.000/repeats:5/real_time', ratio=1.6)}, 0, '1.2 '),
            ('a counter the benchmark does not report', ['p', 'BM_A', 'other', '<=', '2'], {'p': repeated},
             1, 'NO FIGURE'),
            ('a benchmark that stopped with an error',
             ['p', 'BM_A', 'ratio', '<=', '2'], {'p': [dict(entry('BM_A', ratio=1.0), error_occurred=True)]},
             1, 'NO FIGURE'),
            ('a program that did not run', ['q', 'BM_A', 'ratio', '<=', '2'], {'p': repeated}, 1, 'NO FIGURE'),
        ]
        for what, row, outputs, status, shown in cases:
            with self.subTest(what):
                got, out = check([row], outputs)
                self.assertEqual(got, status, out)
                self.assertIn(shown, out)

    def test_a_narrowed_run_passes_what_it_did_not_run(self):
        status, out = check([['q', 'BM_A', 'ratio', '<=', '2']], {}, partial=True)
        self.assertEqual(status, 0, out)
        self.assertIn('not run', out)


if __name__ == '__main__':
    unittest.main()
