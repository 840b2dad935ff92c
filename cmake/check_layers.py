#!/usr/bin/env python3
"""Fails when a module includes or links a module listed after its own.

usage: check_layers.py COMPILE_DB SRC_DIR [--expect] [--generated DIR] [--prepare SOURCE] MODULE...

MODULEs are folders under SRC_DIR, lowest first (VESK_LAYERS in
cmake/Modules.cmake). A file belongs to the longest listed folder that holds
it (a file the build generates below DIR, by its place there), and may include
headers of its own module and of modules listed before it. Plugins come last;
a plugin may include another plugin only when its library links that plugin's
library (google_admin on google). Every folder directly under SRC_DIR must be
listed.

Both edges come from the build of COMPILE_DB itself:
- links: every target dependency CMake's file API reports (codemodel-v2 in
  the build folder), so a target_link_libraries outside vesk_module and
  dependencies given through a variable count; each is reported at the line of
  SRC_DIR's CMakeLists.txt that made it.
- includes: every #include line of every file the compiler read for a unit
  (ninja's record of its dependency files, generated headers included) and of
  every other source file below SRC_DIR, whichever conditions or line markers
  surround it, resolved as the compiler resolves it: the file it names among
  those the unit read, else the first that exists in the unit's include path.
  A header named through a macro is resolved by the unit's preprocessor.

--prepare SOURCE configures and builds the CMake project SOURCE into the
folder of COMPILE_DB first (the fixtures' own small tree). With --expect,
every line that ends in `# expect: layer` or `// expect: layer` must be
reported and nothing else may be.
"""
import glob
import json
import os
import re
import subprocess
import sys
import time

from build_units import REPO_ROOT, flag, jobs, load_units, marked_lines, option, real, record_dependencies, relative_to

FIRST_PLUGIN = 'google'  # modules from here on are plugins
CODE = ('.cpp', '.cc', '.cxx', '.hpp', '.hh', '.hxx', '.h', '.ipp', '.tpp', '.inl', '.inc')
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include(?:_next)?[ \t]*(.*?)[ \t]*(?://.*|/\*.*)?$', re.M)
# A line marker: # LINE "FILE" FLAGS (1 enters an include, 2 returns from one).
MARKER = re.compile(r'^# (\d+) "((?:[^"\\]|\\.)*)"((?: \d)*)$', re.M)


class Layers:
    def __init__(self, modules):
        self.modules = modules
        self.rank = {m: i for i, m in enumerate(modules)}
        self.plugins = set(modules[modules.index(FIRST_PLUGIN):]) if FIRST_PLUGIN in modules else set()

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
            return None if theirs in links else f'plugin {mine} uses plugin {theirs} it does not link'
        if self.rank[theirs] > self.rank[mine]:
            return f'{mine} uses {theirs}, which is listed after it in VESK_LAYERS'
        return None


def codemodel(build_dir):
    """[(target name, source folder, [dependency name], [(file, line) of its definition, innermost first])]
    from the file API."""
    replies = sorted(glob.glob(os.path.join(build_dir, '.cmake', 'api', 'v1', 'reply', 'index-*.json')))
    if not replies:
        return None
    reply_dir = os.path.dirname(replies[-1])
    index = json.load(open(replies[-1]))
    model = next((r for r in index.get('objects', []) if r.get('kind') == 'codemodel'), None)
    if model is None:
        return None
    model = json.load(open(os.path.join(reply_dir, model['jsonFile'])))
    source_root = model['paths']['source']
    config = model['configurations'][0]
    names = {t['id']: t['name'] for t in config['targets']}
    out = []
    for ref in config['targets']:
        target = json.load(open(os.path.join(reply_dir, ref['jsonFile'])))
        graph = target.get('backtraceGraph', {'nodes': [], 'files': []})

        def frames(node):
            out_frames = []
            while node is not None:
                entry = graph['nodes'][node]
                out_frames.append((os.path.join(source_root, graph['files'][entry['file']]), entry.get('line', 0)))
                node = entry.get('parent')
            return out_frames

        deps = [names.get(d['id'], d['id']) for d in target.get('dependencies', [])]
        folder = os.path.join(source_root, target['paths']['source'])
        out.append((target['name'], real(folder), deps, frames(target.get('backtrace'))))
    return out


def include_dirs(arguments, directory):
    out, it = [], iter(arguments[1:])
    for arg in it:
        for flag in ('-iquote', '-isystem', '-idirafter', '-I'):
            if arg == flag:
                out.append(next(it, ''))
            elif arg.startswith(flag) and arg != flag and flag in ('-I', '-isystem', '-iquote'):
                out.append(arg[len(flag):])
            else:
                continue
            break
    return [real(os.path.join(directory, d)) for d in out if d]


def macro_includes(path, unit):
    """[(line, header)] of the includes the preprocessor entered from `path` itself (for a header named by a macro)."""
    run = subprocess.run(unit.arguments + ['-E', '-w', '-x', 'c++', path, '-o', '-'], cwd=unit.directory,
                         capture_output=True, text=True, errors='replace')
    if run.returncode != 0:
        return []
    found, depth, entered = [], 0, None
    for marker in MARKER.finditer(run.stdout):
        line, name, flags = int(marker.group(1)), marker.group(2), marker.group(3).split()
        if '1' in flags:
            depth += 1
            if depth == 1:
                entered = real(os.path.join(unit.directory, name))
        elif '2' in flags:
            depth -= 1
            if depth == 0 and entered is not None:
                found.append((line - 1, entered))  # the marker names the line after the directive
                entered = None
    return found


def ask_for_codemodel(build_dir):
    """CMake answers a file API query at its next configure; ask before it runs."""
    query = os.path.join(build_dir, '.cmake', 'api', 'v1', 'query')
    os.makedirs(query, exist_ok=True)
    open(os.path.join(query, 'codemodel-v2'), 'a').close()


def prepare(source, build_dir):
    ask_for_codemodel(build_dir)
    for command in (['cmake', '-S', source, '-B', build_dir, '-G', 'Ninja', f'-DVESK_ROOT={REPO_ROOT}'],
                    ['cmake', '--build', build_dir, '-j', str(jobs())]):
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f'{" ".join(command)} failed:\n{run.stdout[-2000:]}{run.stderr[-2000:]}')


def link_line(folder, dep, defined, relative):
    """Where a link edge is written: the line of the target's CMakeLists.txt that names the dependency
    (a target_link_libraries, a DEPS list, a variable's set), else the call that defined the target."""
    lists = os.path.join(folder, 'CMakeLists.txt')
    if os.path.exists(lists):
        for number, line in enumerate(open(lists), 1):
            if re.search(r'(^|[\s(])' + re.escape(dep) + r'($|[\s)])', line.split('#', 1)[0]):
                return relative(real(lists)), number
    inside = [(relative(real(f)), line) for f, line in defined if relative(real(f))]
    return inside[-1] if inside else (relative(folder) + '/CMakeLists.txt', 0)


def main():
    started = time.monotonic()
    args = sys.argv[1:]
    expect = flag(args, '--expect')
    generated = option(args, '--generated')
    fixture = option(args, '--prepare')
    database, src, modules = args[0], real(args[1]), args[2:]
    build_dir = os.path.dirname(real(database))
    if fixture:
        prepare(fixture, build_dir)
    generated = real(generated) if generated else None
    layers = Layers(modules)
    shown = os.path.relpath(src, REPO_ROOT)
    faults = set()

    def relative(path):
        return relative_to(path, [src] + ([generated] if generated else []))

    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in layers.rank:
            faults.add((f'{entry}/', 0, f'src/{entry}/ is not listed in VESK_LAYERS'))

    # Link edges, as CMake resolved them.
    targets = codemodel(build_dir)
    if targets is None:
        # A tree configured before the query existed: configure it once more to get the answer.
        ask_for_codemodel(build_dir)
        subprocess.run(['cmake', build_dir], capture_output=True)
        targets = codemodel(build_dir)
    if targets is None:
        sys.exit(f'no CMake file API reply in {build_dir}: configure it again (cmake writes one when asked)')
    module_of = {}
    for name, folder, _, _ in targets:
        rel = relative(folder)
        if name.startswith('vesk_') and rel is not None:
            module_of[name] = layers.owner(rel)
    links = {m: set() for m in modules}
    for name, _, deps, _ in targets:
        if module_of.get(name):
            links[module_of[name]].update(module_of[d] for d in deps if module_of.get(d))
    for name, folder, deps, defined in targets:
        mine = module_of.get(name)
        for dep in deps:
            why = layers.refuses(mine, module_of.get(dep), links.get(mine, set()))
            if why:
                faults.add(link_line(folder, dep, defined, relative) + (f'{name} links {dep}: {why}',))

    # Include edges, from what the compiler read.
    units = load_units(database)
    record_dependencies(units, build_dir)
    reader = {}  # file -> a unit that read it
    for unit in units:
        for path in [unit.source] + (unit.depends or []):
            reader.setdefault(real(path), unit)
    by_folder = {}
    for unit in sorted(units, key=lambda u: u.source):
        by_folder.setdefault(os.path.dirname(unit.source), unit)
    files = {p for p in reader if relative(p) is not None}
    for folder, _, names in os.walk(src):
        files.update(real(os.path.join(folder, n)) for n in names if n.endswith(CODE))
    searched = {}
    for path in sorted(files):
        rel = relative(path)
        mine = layers.owner(rel)
        if mine is None:
            continue  # main.cpp: the assembly may include anything
        unit = reader.get(path)
        folder = os.path.dirname(path)
        while unit is None and folder.startswith(src):
            unit = by_folder.get(folder)
            folder = os.path.dirname(folder)
        unit = unit or units[0]
        if unit.source not in searched:
            searched[unit.source] = (include_dirs(unit.arguments, unit.directory), set(unit.depends or []))
        dirs, read = searched[unit.source]
        text = open(path, errors='replace').read()
        includes = []
        through_macro = False
        for directive in INCLUDE.finditer(text):
            operand, line = directive.group(1), text.count('\n', 0, directive.start()) + 1
            quoted = re.match(r'^(["<])([^">]+)[">]', operand)
            if not quoted:
                through_macro = True
                continue
            name = quoted.group(2)
            candidates = ([os.path.join(os.path.dirname(path), name)] if quoted.group(1) == '"' else []) + \
                         [os.path.join(d, name) for d in dirs]
            candidates = [real(c) for c in candidates]
            header = next((c for c in candidates if c in read), None) or \
                next((c for c in candidates if os.path.isfile(c)), None)
            if header is not None:
                includes.append((line, header))
        if through_macro:
            # The preprocessor answers every include of the file at once, named by macro or not.
            includes += macro_includes(path, unit)
        for line, header in includes:
            included = relative(header)
            if included is None:
                continue
            why = layers.refuses(mine, layers.owner(included), links.get(mine, set()))
            if why:
                faults.add((rel, line, f'includes {included}: {why}'))

    print(f'layers: {len(files)} files, {sum(len(t[2]) for t in targets)} link edges, '
          f'{sum(len(u.depends or []) for u in units)} recorded reads of {len(units)} units, '
          f'in {time.monotonic() - started:.1f} s')
    if expect:
        return compare_expected([src] + ([generated] if generated else []), relative, faults)
    for rel, line, message in sorted(faults):
        print(f'{shown}/{rel}:{line}: [layer] {message}')
    if faults:
        print('\nThe order is VESK_LAYERS in cmake/Modules.cmake: move what both modules need below both, '
              'rather than reordering the list to let a use run back up.')
    return 1 if faults else 0


EXPECT = re.compile(r'(//|#)\s*expect:\s*layer\s*$')


def compare_expected(folders, relative, faults):
    wanted = {(relative(real(path)), number) for path, number, _ in marked_lines(folders, EXPECT)}
    reported = {(rel, line) for rel, line, _ in faults}
    for rel, line in sorted(wanted - reported):
        print(f'not reported: {rel}:{line}: [layer]')
    for rel, line, message in sorted(faults):
        if (rel, line) not in wanted:
            print(f'reported without an expect mark: {rel}:{line}: [layer] {message}')
    if not wanted:
        print('no `expect: layer` marks found')
        return 1
    if wanted == reported:
        print(f'every one of the {len(wanted)} marked reports was given, and nothing else')
    return 1 if wanted != reported else 0


if __name__ == '__main__':
    sys.exit(main())
