#!/usr/bin/env python3
"""Checks the figures of a benchmark run against bench/goals.tsv.

Usage: bench_goals.py GOALS OUT_DIR [--partial]

OUT_DIR holds one Google Benchmark JSON file per program (<program>.json).
Each row of GOALS names a program, a benchmark (its run_name without the
parts that only say how it runs: min_time, repeats, iterations, real_time...),
a measure and a goal. The measure is a counter of that benchmark, or "time/<benchmark>":
the benchmark's real time over that of another benchmark of the same program
(repetition by repetition).
Every benchmark runs at least five times (scripts/bench asks for five
repetitions); the MEDIAN of the repetitions decides the verdict, so neither
one lucky nor one disturbed repetition does. A goal whose benchmark reported
fewer than five repetitions fails ("not enough repetitions").

Prints one table (benchmark, measure, median, spread: the lowest and highest
repetition, goal, verdict) and exits 1 when any goal is missed, its
benchmark reported nothing or too few repetitions (unless --partial: then
rows whose benchmark did not run are listed as "not run" and pass, for runs
narrowed by a filter).
"""

import json
import operator
import os
import re
import statistics
import sys

OPS = {"<=": operator.le, "<": operator.lt, ">=": operator.ge, ">": operator.gt}
# The fewest repetitions whose median decides a goal.
MIN_REPETITIONS = 5
# The parts of a run name that say how a benchmark is run, not what it
# measures: a goal names its benchmark without them, so that a change of its
# minimum time or repetitions does not lose the goal.
HOW = re.compile(r"^(min_time|min_warmup_time|repeats|iterations|threads):|^(real_time|manual_time|process_time)$")


def plain_name(run_name):
    return "/".join(part for part in run_name.split("/") if not HOW.match(part))


def read_goals(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) < 5 or fields[3] not in OPS:
                sys.exit(f"{path}:{number}: expected program, benchmark, measure, <=|<|>=|>, goal[, note]")
            try:
                goal = float(fields[4])
            except ValueError:
                sys.exit(f"{path}:{number}: the goal {fields[4]!r} is not a number")
            rows.append({"program": fields[0], "benchmark": fields[1], "measure": fields[2],
                         "op": fields[3], "goal": goal, "note": fields[5] if len(fields) > 5 else ""})
    return rows


def read_runs(out_dir, program):
    """run_name -> list of the repetitions' entries (iterations; else the median aggregate,
    which stands for as many repetitions as it says)."""
    path = os.path.join(out_dir, program + ".json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        try:
            data = json.load(f)
        except json.JSONDecodeError:
            return None
    iterations, medians = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = plain_name(b.get("run_name", b.get("name")))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians.setdefault(name, []).append(b)
        else:
            iterations.setdefault(name, []).append(b)
    for name, entries in medians.items():
        iterations.setdefault(name, entries)
    return iterations


def seconds(entry):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry.get("time_unit", "ns")]
    return entry["real_time"] * scale


def repetitions(entries):
    """The repetitions' entries, or None when there is only a median aggregate
    (a benchmark that reports aggregates only): then its figure is that median."""
    if all(e.get("run_type") == "aggregate" for e in entries):
        return None
    return entries


def figures(runs, row):
    """The figure of each repetition, or (median, count) when only the median
    aggregate was reported; None when the benchmark reported nothing."""
    entries = runs.get(plain_name(row["benchmark"]))
    if not entries:
        return None
    measure = row["measure"]
    if measure.startswith("time/"):
        floor = runs.get(plain_name(measure[len("time/"):]))
        if not floor:
            return None
        if repetitions(entries) is None or repetitions(floor) is None:
            aggregate = seconds(entries[0]) / seconds(floor[0])
            return aggregate, min(entries[0].get("repetitions", 1), floor[0].get("repetitions", 1))
        # Repetition k of the benchmark over repetition k of the other.
        return [seconds(a) / seconds(b) for a, b in zip(entries, floor)]
    values = [e[measure] for e in entries if isinstance(e.get(measure), (int, float))]
    if not values:
        return None
    if repetitions(entries) is None:
        return values[0], entries[0].get("repetitions", 1)
    return values


def main():
    args = [a for a in sys.argv[1:] if a != "--partial"]
    partial = "--partial" in sys.argv[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    rows = read_goals(args[0])
    cache = {}
    table, missed = [], 0
    for row in rows:
        if row["program"] not in cache:
            cache[row["program"]] = read_runs(args[1], row["program"])
        runs = cache[row["program"]]
        found = figures(runs, row) if runs is not None else None
        spread = "-"
        if found is None:
            verdict = "not run" if partial else "NO FIGURE"
            missed += 0 if partial else 1
            shown = "-"
        else:
            if isinstance(found, tuple):
                value, count = found
            else:
                value, count = statistics.median(found), len(found)
                spread = f"{min(found):.3g}..{max(found):.3g}"
            shown = f"{value:.3g}"
            if count < MIN_REPETITIONS:
                verdict = f"not enough repetitions ({count} of {MIN_REPETITIONS})"
                missed += 1
            else:
                met = OPS[row["op"]](value, row["goal"])
                verdict = "met" if met else "MISSED"
                missed += 0 if met else 1
        table.append((f"{row['program']} {row['benchmark']}", row["measure"], shown, spread,
                      f"{row['op']} {row['goal']:g}", verdict))
    head = ("benchmark", "measure", "median", "spread", "goal", "verdict")
    widths = [max(len(r[i]) for r in table + [head]) for i in range(len(head))]
    for r in [head] + table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if missed:
        print(f"{missed} of {len(table)} goals missed, without a figure or without enough repetitions",
              file=sys.stderr)
        return 1
    print(f"all {len(table)} goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
