#!/usr/bin/env python3
"""Fails when a module includes or links a module listed after its own.

usage: check_layers.py COMPILE_DB SRC_DIR [--expect] MODULE...

MODULEs are folders under SRC_DIR, lowest first (VESK_LAYERS in
cmake/Modules.cmake). A file belongs to the longest listed folder that holds
it, and may include headers of its own module and of modules listed before
it. Plugins come last; a plugin may include another plugin only when its
CMakeLists.txt links that plugin's library (google_admin on google). Every
folder directly under SRC_DIR must be listed.

Includes are read as the compiler resolves them (the preprocessor of
COMPILE_DB's compiler, with the flags of the file or of its folder's
sources), so angle brackets and a header named through a macro count like
quoted includes. An include the preprocessor skips because the header was
already read through another one is checked where that one includes it,
which the order allows too.

A module's declared dependencies (vesk_module(NAME DEPS ...) in the
CMakeLists.txt files below SRC_DIR) obey the same order: a module links no
library of a module it may not include.

With --expect, every line that ends in `# expect: layer` or
`// expect: layer` must be reported and nothing else may be.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

from compile_database import compiler_arguments

FIRST_PLUGIN = 'google'  # modules from here on are plugins
SOURCES = ('.hpp', '.cpp', '.h')
# A line marker of the preprocessed output: # LINE "FILE" FLAGS (1 enters an include, 2 returns from one).
MARKER = re.compile(r'^# (\d+) "((?:[^"\\]|\\.)*)"((?: \d)*)$', re.M)
MODULE_CALL = re.compile(r'\bvesk_module\s*\(([^)]*)\)', re.S)


class Layers:
    def __init__(self, modules, src):
        self.modules = modules
        self.rank = {m: i for i, m in enumerate(modules)}
        self.plugins = set(modules[modules.index(FIRST_PLUGIN):]) if FIRST_PLUGIN in modules else set()
        self.src = src

    def owner(self, rel):
        best = None
        for m in self.modules:
            if rel == m or rel.startswith(m + '/'):
                if best is None or len(m) > len(best):
                    best = m
        return best

    def refuses(self, mine, theirs, links):
        """Why `mine` may not use `theirs`, or None."""
        if theirs is None or mine is None or theirs == mine:
            return None
        if theirs in self.plugins and mine in self.plugins:
            return None if theirs.replace('/', '_') in links else f'plugin {mine} uses plugin {theirs} it does not link'
        if self.rank[theirs] > self.rank[mine]:
            return f'{mine} uses {theirs}, which is listed after it in VESK_LAYERS'
        return None


def declared_modules(src):
    """{library name: (folder below src, CMakeLists path, [(dependency, line)])}"""
    found = {}
    for folder, _, files in os.walk(src):
        if 'CMakeLists.txt' not in files:
            continue
        path = os.path.join(folder, 'CMakeLists.txt')
        text = open(path).read()
        for call in MODULE_CALL.finditer(text):
            words = call.group(1).split()
            if not words:
                continue
            deps, in_deps = [], False
            offset = call.start(1)
            for word in re.finditer(r'\S+', call.group(1)):
                if word.group() == 'DEPS':
                    in_deps = True
                elif in_deps:
                    deps.append((word.group(), text.count('\n', 0, offset + word.start()) + 1))
            found['vesk_' + words[0]] = (os.path.relpath(folder, src).replace(os.sep, '/'), path, deps)
    return found


def module_links(modules_declared, rel_folder):
    """Library names the module declared in rel_folder (or the nearest one above it) links."""
    folder = rel_folder
    while True:
        for _, (place, _, deps) in modules_declared.items():
            if place == folder:
                return {d[len('vesk_'):] for d, _ in deps if d.startswith('vesk_')}
        if '/' not in folder:
            return set()
        folder = folder.rsplit('/', 1)[0]


def flags_for(path, by_file, by_folder, fallback, src):
    entry = by_file.get(path)
    folder = os.path.dirname(path)
    while entry is None and folder.startswith(src):
        entry = by_folder.get(folder)
        folder = os.path.dirname(folder)
    entry = entry or fallback
    out = compiler_arguments(entry)
    # SRC_DIR first, so a tree checked in place of src/ resolves its own headers.
    return [out[0], '-I' + src] + out[1:], entry['directory']


def direct_includes(path, command, directory):
    """[(line, resolved header)] of the includes the preprocessor entered from `path`, or an error."""
    run = subprocess.run(command + ['-E', '-w', '-x', 'c++', path, '-o', '-'], cwd=directory,
                         capture_output=True, text=True, errors='replace')
    if run.returncode != 0:
        return None, run.stderr.strip().splitlines()[:5]
    found, depth, entered = [], 0, None
    for marker in MARKER.finditer(run.stdout):
        line, name, flags = int(marker.group(1)), marker.group(2), marker.group(3).split()
        if '1' in flags:
            depth += 1
            if depth == 1:
                entered = os.path.realpath(os.path.join(directory, name))
        elif '2' in flags:
            depth -= 1
            if depth == 0 and entered is not None:
                found.append((line - 1, entered))  # the marker names the line after the directive
                entered = None
    return found, None


def main():
    args = [a for a in sys.argv[1:] if a != '--expect']
    expect = '--expect' in sys.argv[1:]
    database, src, modules = args[0], os.path.realpath(args[1]), args[2:]
    layers = Layers(modules, src)
    shown = os.path.relpath(src, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    entries = json.load(open(database))
    by_file = {os.path.realpath(e['file']): e for e in entries}
    by_folder = {}
    for path, entry in sorted(by_file.items()):
        by_folder.setdefault(os.path.dirname(path), entry)
    declared = declared_modules(src)
    faults = set()

    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in layers.rank:
            faults.add((f'{entry}/', 0, f'src/{entry}/ is not listed in VESK_LAYERS'))

    # Declared dependencies.
    for name, (folder, path, deps) in sorted(declared.items()):
        mine = layers.owner(folder)
        links = {d[len('vesk_'):] for d, _ in deps if d.startswith('vesk_')}
        for dep, line in deps:
            if dep not in declared:
                continue
            why = layers.refuses(mine, layers.owner(declared[dep][0]), links)
            if why:
                faults.add((os.path.relpath(path, src), line, f'{name} links {dep}: {why}'))

    # Includes, as the compiler resolves them.
    files = []
    for folder, _, names in os.walk(src):
        files += [os.path.join(folder, n) for n in sorted(names) if n.endswith(SOURCES)]
    jobs = int(os.environ.get('VESK_JOBS') or len(os.sched_getaffinity(0)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        work = {}
        for path in files:
            command, directory = flags_for(path, by_file, by_folder, entries[0], src)
            work[path] = pool.submit(direct_includes, path, command, directory)
        for path, done in work.items():
            rel = os.path.relpath(path, src)
            includes, error = done.result()
            if error:
                faults.add((rel, 0, 'the preprocessor could not read it: ' + ' / '.join(error)))
                continue
            mine = layers.owner(rel)
            if mine is None:
                continue  # main.cpp: the assembly may include anything
            links = module_links(declared, os.path.dirname(rel)) if mine in layers.plugins else set()
            for line, header in includes:
                if not header.startswith(src + os.sep):
                    continue
                included = os.path.relpath(header, src)
                why = layers.refuses(mine, layers.owner(included), links)
                if why:
                    faults.add((rel, line, f'includes {included}: {why}'))

    if expect:
        return compare_expected(src, faults)
    for rel, line, message in sorted(faults):
        print(f'{shown}/{rel}:{line}: [layer] {message}')
    if faults:
        print('\nThe order is VESK_LAYERS in cmake/Modules.cmake: move what both modules need below both, '
              'rather than reordering the list to let a use run back up.')
    return 1 if faults else 0


EXPECT = re.compile(r'(//|#)\s*expect:\s*layer\s*$')


def compare_expected(src, faults):
    wanted = set()
    for folder, _, names in os.walk(src):
        for name in names:
            path = os.path.join(folder, name)
            for number, line in enumerate(open(path, errors='replace'), 1):
                if EXPECT.search(line.rstrip()):
                    wanted.add((os.path.relpath(path, src), number))
    reported = {(rel, line) for rel, line, _ in faults}
    for rel, line in sorted(wanted - reported):
        print(f'not reported: {rel}:{line}: [layer]')
    for rel, line, message in sorted(faults):
        if (rel, line) not in wanted:
            print(f'reported without an expect mark: {rel}:{line}: [layer] {message}')
    if not wanted:
        print('no `expect: layer` marks found')
        return 1
    return 1 if wanted != reported else 0


if __name__ == '__main__':
    sys.exit(main())
