#!/usr/bin/env python3
"""Moves the broker's sources into one folder per subsystem.

Each folder is one commit (`git mv`, so history follows the files): the
sources and their tests move, and every `#include "broker/<file>"`, CMake
path and README path naming a moved file is rewritten in the same commit, so
that every commit builds.

    tools/move_broker_folders.py --check      list files no folder claims
    tools/move_broker_folders.py              move and commit, folder by folder
    tools/move_broker_folders.py --no-commit  move without committing

Run it from the top of the checkout, on a clean tree.
"""

import argparse
import pathlib
import re
import subprocess
import sys

# Folder -> module stems (src/broker/<stem>.{hpp,cpp}). A stem ending in "*"
# takes every file starting with it.
FOLDERS = {
    "state": ["custodian", "canonical", "rfc3339"],
    "grants": ["grants", "authority", "external_permissions", "project_policy"],
    "executables": ["registry", "executable_signing", "supervisor", "session", "session_types",
                    "one_shot_host", "lifecycle", "browser*", "process_facts"],
    "git": ["git_vocabulary", "untrusted_git", "worktree_catalog", "repository",
            "repository_view", "system_map"],
    "harnesses": ["harness_catalog", "harness_detection", "harness_probe", "external_harness",
                  "provider_settings"],
    "local_execution": ["local_execution"],
    "plan_worktrees": ["plan_worktree*"],
    "defects": ["defect_resolution*", "resolution_run_store"],
    "lanes": ["kavri_lane*"],
    "conversations": ["conversation_store*"],
}

# Tests of tests/broker/ whose names do not start with their module's stem.
TEST_OWNERS = {
    "grant_decisions": "grants",
    "repository_facts": "git",
}

# Files of tests/broker/ that stay where they are (shared by several folders).
TESTS_STAY = {"process_test_support.hpp"}

TEXT_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".txt", ".cmake", ".md", ".py", ".sh"}
SEARCHED = ["src", "tests", "bench", "sidecar", "app", "tools", "cmake", "CMakeLists.txt",
            "README.md"]


def git(*args, capture=False):
    result = subprocess.run(["git", *args], check=True, text=True,
                            stdout=subprocess.PIPE if capture else None)
    return result.stdout if capture else None


def folder_of(stem):
    for folder, stems in FOLDERS.items():
        for pattern in stems:
            if pattern.endswith("*"):
                if stem.startswith(pattern[:-1]):
                    return folder
            elif stem == pattern:
                return folder
    return None


def test_folder_of(stem):
    base = stem[:-len("_test")] if stem.endswith("_test") else stem
    if base in TEST_OWNERS:
        return TEST_OWNERS[base]
    # The longest module stem that the test's name starts with.
    best = None
    for folder, stems in FOLDERS.items():
        for pattern in stems:
            key = pattern.rstrip("*")
            if base == key or base.startswith(key + "_") or (pattern.endswith("*") and
                                                               base.startswith(key)):
                if best is None or len(key) > len(best[0]):
                    best = (key, folder)
    return best[1] if best else None


def sources():
    return sorted(p for p in pathlib.Path("src/broker").iterdir()
                  if p.is_file() and p.suffix in (".hpp", ".cpp"))


def tests():
    root = pathlib.Path("tests/broker")
    return sorted(p for p in root.iterdir()
                  if p.is_file() and p.suffix in (".hpp", ".cpp") and p.name not in TESTS_STAY)


def unclaimed():
    missing = [str(p) for p in sources() if folder_of(p.stem) is None]
    missing += [str(p) for p in tests() if test_folder_of(p.stem) is None]
    return missing


def text_files():
    for name in SEARCHED:
        path = pathlib.Path(name)
        if path.is_file():
            yield path
        elif path.is_dir():
            for p in path.rglob("*"):
                if p.is_file() and p.suffix in TEXT_SUFFIXES and "node_modules" not in p.parts:
                    yield p


def rewrite(replacements):
    """Replaces whole path words: "broker/x.hpp" but not "broker/x.hpp_old"."""
    if not replacements:
        return
    pattern = re.compile(r"(?<![\w.])(" + "|".join(re.escape(k) for k in
                                                   sorted(replacements, key=len, reverse=True))
                         + r")(?![\w])")
    for path in text_files():
        try:
            text = path.read_text()
        except UnicodeDecodeError:
            continue
        new = pattern.sub(lambda m: replacements[m.group(1)], text)
        if new != text:
            path.write_text(new)


def move_folder(folder):
    replacements = {}
    moved = []
    target = pathlib.Path("src/broker") / folder
    for p in sources():
        if folder_of(p.stem) != folder:
            continue
        target.mkdir(exist_ok=True)
        git("mv", str(p), str(target / p.name))
        moved.append(p.name)
        replacements[f"broker/{p.name}"] = f"broker/{folder}/{p.name}"
        replacements[f"src/broker/{p.name}"] = f"src/broker/{folder}/{p.name}"
    test_target = pathlib.Path("tests/broker") / folder
    for p in tests():
        if test_folder_of(p.stem) != folder:
            continue
        test_target.mkdir(exist_ok=True)
        git("mv", str(p), str(test_target / p.name))
        replacements[f"tests/broker/{p.name}"] = f"tests/broker/{folder}/{p.name}"
        # CMake lists of tests/ name test files from their own folder.
        replacements[f"${{CMAKE_CURRENT_SOURCE_DIR}}/broker/{p.name}"] = (
            f"${{CMAKE_CURRENT_SOURCE_DIR}}/broker/{folder}/{p.name}")
        if p.suffix == ".hpp":
            replacements[f"broker/{p.name}"] = f"broker/{folder}/{p.name}"
    # The CMake key contains "/broker/x": match it literally before the word rule.
    cmake_keys = {k: v for k, v in replacements.items() if k.startswith("${")}
    for path in text_files():
        if path.name != "CMakeLists.txt":
            continue
        text = path.read_text()
        new = text
        for k, v in cmake_keys.items():
            new = new.replace(k, v)
        if new != text:
            path.write_text(new)
    rewrite({k: v for k, v in replacements.items() if not k.startswith("${")})
    return moved


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--no-commit", action="store_true")
    args = parser.parse_args()

    missing = unclaimed()
    if missing:
        print("no folder claims:", *missing, sep="\n  ")
        return 1
    if args.check:
        print("every broker source and test has a folder")
        return 0
    if git("status", "--porcelain", capture=True).strip():
        print("the tree has uncommitted changes; commit or stash them first")
        return 1
    for folder in FOLDERS:
        moved = move_folder(folder)
        if not moved:
            continue
        if not args.no_commit:
            git("add", "-A", "src", "tests", "bench", "sidecar", "app", "tools", "cmake",
                "CMakeLists.txt", "README.md")
            git("commit", "-q", "-m", f"Layout: src/broker/{folder}/ holds " + ", ".join(
                sorted({pathlib.Path(n).stem for n in moved})))
        print(f"{folder}/: {len(moved)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
