"""What the compiler sees of the project's own files, read with libclang over
a build's compile_commands.json (tools/include_graph.py --compile-commands).

Every translation unit of src/ and packages/ is parsed with the flags it is
built with (a batched unit of the build stands for the sources it includes),
one process per core. Of each unit it keeps, for the files of the checkout:

  - every #include the preprocessor ran, attributed to the file and line that
    wrote it and resolved to the file it opened, whatever macro named it;
  - every function declared or defined there (free functions, members,
    templates), by its unified symbol name (USR), with whether that place is
    its definition.

Function bodies are skipped (they are most of the parse time and declare
nothing the checks need); a definition is then told from a declaration by
what follows its declarator: a body, a constructor's initialisers, `try`,
or `= default` / `= delete`.

A header of src/ or packages/ that no unit reaches is parsed on its own, with
the flags of a unit beside it, so that its includes are read too.
"""

import json
import os
import shlex
import sys
from concurrent.futures import ProcessPoolExecutor

try:
    import clang.cindex as cindex
except ImportError:
    # Debian's python3-clang-14 installs into the system interpreter's
    # packages; another python3 on PATH (a version manager's) reads it there.
    sys.path.append('/usr/lib/python3/dist-packages')
    import clang.cindex as cindex

HEADER_SUFFIXES = ('.hpp', '.h', '.ipp', '.inc')
FUNCTION_KINDS = {
    cindex.CursorKind.FUNCTION_DECL,
    cindex.CursorKind.CXX_METHOD,
    cindex.CursorKind.CONSTRUCTOR,
    cindex.CursorKind.DESTRUCTOR,
    cindex.CursorKind.CONVERSION_FUNCTION,
    cindex.CursorKind.FUNCTION_TEMPLATE,
}
# Where declarations of functions are found: the scopes a declaration at
# namespace or class level sits in (not function bodies, not friend lines).
SCOPE_KINDS = {
    cindex.CursorKind.NAMESPACE,
    cindex.CursorKind.LINKAGE_SPEC,
    cindex.CursorKind.CLASS_DECL,
    cindex.CursorKind.STRUCT_DECL,
    cindex.CursorKind.UNION_DECL,
    cindex.CursorKind.CLASS_TEMPLATE,
    cindex.CursorKind.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION,
}
# Options of the build's compiler that clang would reject or that only
# change code generation and warnings.
DROPPED_PREFIXES = ('-W', '-fsanitize', '-fno-sanitize', '--param', '-fmacro-prefix-map')


class Unreadable(Exception):
    """A unit the compiler front end could not read whole."""


def _arguments(entry):
    if 'arguments' in entry:
        argv = list(entry['arguments'])
    else:
        argv = shlex.split(entry['command'])
    kept, skip = [], False
    for arg in argv[1:]:
        if skip:
            skip = False
            continue
        if arg in ('-o', '-c'):
            skip = True
            continue
        if arg.startswith(DROPPED_PREFIXES) or os.path.abspath(os.path.join(entry['directory'], arg)) == entry['file']:
            continue
        kept.append(arg)
    return kept + ['-w']


def _rooted(path):
    return os.path.realpath(path)


def _follows_as_definition(text, offset):
    """Whether the text after a declarator starts a definition."""
    n = len(text)
    while offset < n:
        if text[offset].isspace():
            offset += 1
        elif text.startswith('//', offset):
            end = text.find('\n', offset)
            offset = n if end < 0 else end
        elif text.startswith('/*', offset):
            end = text.find('*/', offset)
            offset = n if end < 0 else end + 2
        else:
            break
    if offset >= n:
        return False
    if text[offset] in '{:':
        return True
    return text.startswith('try', offset) and (offset + 3 >= n or not (text[offset + 3].isalnum() or text[offset + 3] == '_'))


def parse_unit(job):
    """One unit: (includes, functions, files seen), each path real.

    includes: (includer, line, spelled name, included file)
    functions: (usr, qualified name, file, line, is definition)"""
    main_file, args, directory, root = job
    os.chdir(directory)
    index = cindex.Index.create()
    options = (cindex.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD
               | cindex.TranslationUnit.PARSE_SKIP_FUNCTION_BODIES)
    try:
        unit = index.parse(main_file, args=args, options=options)
    except cindex.TranslationUnitLoadError as e:
        raise Unreadable(f'{main_file}: {e}') from None
    # Only a fatal error (a file not found) leaves includes unread; a plain
    # error is where clang and the build's compiler part ways on a construct
    # (clang parses some initialisations as declarations of functions), and
    # clang's recovery keeps every include and every other declaration.
    errors = [str(d) for d in unit.diagnostics if d.severity >= cindex.Diagnostic.Fatal]
    if errors:
        raise Unreadable(f'{main_file}: ' + '; '.join(errors[:5]))

    prefix = root + os.sep
    texts = {}
    real = {}

    def project_path(file):
        if file is None:
            return None
        name = file.name
        if name not in real:
            path = _rooted(name)
            real[name] = path if path.startswith(prefix) else None
        return real[name]

    def text_of(path):
        if path not in texts:
            with open(path, encoding='utf-8', errors='replace') as f:
                texts[path] = f.read()
        return texts[path]

    includes, functions, seen = [], [], set()

    def qualified(cursor):
        parts = [cursor.displayname]
        cursor = cursor.semantic_parent
        while cursor is not None and cursor.kind != cindex.CursorKind.TRANSLATION_UNIT:
            if cursor.spelling:
                parts.append(cursor.spelling)
            cursor = cursor.semantic_parent
        return '::'.join(reversed(parts))

    def walk(cursor):
        for child in cursor.get_children():
            path = project_path(child.location.file)
            if path is None:
                continue
            seen.add(path)
            kind = child.kind
            if kind == cindex.CursorKind.INCLUSION_DIRECTIVE:
                target = child.get_included_file()
                if target is not None:
                    included = _rooted(target.name)
                    includes.append((path, child.location.line, child.spelling, included))
                    if included.startswith(prefix):
                        seen.add(included)
            elif kind in FUNCTION_KINDS:
                usr = child.get_usr()
                if usr:
                    defined = child.is_definition() or _follows_as_definition(text_of(path), child.extent.end.offset)
                    functions.append((usr, qualified(child), path, child.location.line, defined))
            elif kind in SCOPE_KINDS:
                walk(child)

    walk(unit.cursor)
    return includes, functions, seen


def _units(compile_commands, root):
    """The units to parse: (main file, arguments, directory, primary sources)."""
    with open(compile_commands, encoding='utf-8') as f:
        entries = json.load(f)
    own = (os.path.join(root, 'src') + os.sep, os.path.join(root, 'packages') + os.sep)
    units = []
    for entry in entries:
        main_file = _rooted(os.path.join(entry['directory'], entry['file']))
        if main_file.startswith(own):
            primaries = {main_file}
        elif os.path.basename(main_file).startswith('unity_') and os.path.isfile(main_file):
            # A batch of the build: the sources it includes by absolute path.
            with open(main_file, encoding='utf-8') as f:
                primaries = {_rooted(line.split('"')[1]) for line in f if line.startswith('#include "')}
            if not any(p.startswith(own) for p in primaries):
                continue
        else:
            continue
        units.append((main_file, _arguments({**entry, 'file': main_file}), entry['directory'], primaries))
    # Each source once: a batch covers its sources, which are then not parsed
    # again alone (the sources of another program's build of them neither).
    units.sort(key=lambda u: -len(u[3]))
    covered, chosen = set(), []
    for unit in units:
        if unit[3] <= covered:
            continue
        covered |= unit[3]
        chosen.append(unit)
    return chosen


def read(compile_commands, root, jobs=None):
    """(includes, functions, problems) over every unit of src/ and packages/."""
    root = _rooted(root)
    units = _units(compile_commands, root)
    jobs = jobs or len(os.sched_getaffinity(0))
    includes, functions, seen, problems = [], [], set(), []

    def gather(batch):
        with ProcessPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(parse_unit, (main_file, args, directory, root))
                       for main_file, args, directory in batch]
            for future in futures:
                try:
                    inc, fun, files = future.result()
                except Unreadable as e:
                    problems.append(f'could not be read: {e}')
                    continue
                includes.extend(inc)
                functions.extend(fun)
                seen.update(files)

    # The heaviest batches first, so that no core waits on one at the end.
    gather([(u[0], u[1], u[2]) for u in units])

    # Headers no unit reaches, each alone with the flags of a unit of the
    # same package (or of src/).
    def flags_for(path):
        best = None
        for main_file, args, directory, primaries in units:
            for p in primaries:
                common = len(os.path.commonpath([p, path]))
                if best is None or common > best[0]:
                    best = (common, args, directory)
        return best
    lonely = []
    for top in ('src', 'packages'):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                if name.endswith(HEADER_SUFFIXES) and _rooted(path) not in seen:
                    found = flags_for(_rooted(path))
                    if found is not None:
                        lonely.append((_rooted(path), ['-x', 'c++'] + found[1], found[2]))
    gather(lonely)
    return includes, functions, problems
