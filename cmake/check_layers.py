#!/usr/bin/env python3
"""Fails when a module includes or links a module listed after its own.

usage: check_layers.py COMPILE_DB SRC_DIR [--expect] [--generated DIR] [--prepare SOURCE] MODULE...

MODULEs are folders under SRC_DIR, lowest first (VESK_LAYERS in
cmake/Modules.cmake). A file belongs to the longest listed folder that holds
it (a file the build generates below DIR, by its place there; a header it
writes elsewhere in its tree, to the module whose CMakeLists.txt names it, and
one no module's names is refused), and may include headers of its own module
and of modules listed before it. Plugins come last;
a plugin may include another plugin only when its library links that plugin's
library (google_admin on google). Every folder directly under SRC_DIR must be
listed.

The edges come from the build of COMPILE_DB itself:
- links: every target's LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES as its
  CMakeLists.txt gave them (cmake/link_edges.cmake writes them at configure
  time; the build order CMake's file API gives joins a cycle among static
  libraries into a chain of edges nobody wrote). A target of ours belongs to
  the module whose folder defines it, whatever its name, so a helper library
  links for its module; so does an imported target for the folder that made
  it. An alias stands for its target, a `-l` flag or a library file for the
  target of that name. Each edge is reported at the line that wrote it (a
  target_link_libraries, a vesk_module DEPS list, the set() or foreach() of a
  variable given there, a link interface set as a property, or the call of a
  function of the project's that names it).
- compiled-in sources: a source of a module compiled into a lower module's
  target (target_sources, a path in add_library), at the line naming it.
- includes: every #include line (spelled %:include too, or spliced across
  lines by a backslash) of every file the compiler read for a unit (ninja's
  record of its dependency files, generated headers included) and of every
  other source file below SRC_DIR, whichever conditions or line markers
  surround it, resolved as the compiler resolves it: the file it names among
  those the unit read, else the first that exists in the unit's include path.
  A header named through a macro is resolved by the unit's preprocessor.
- forced includes: a header the command line forces into a unit (-include,
  --include=, -Wp,-include, -Xpreprocessor -include, or a precompiled
  header's), reported at the CMakeLists.txt line that asks for it.

Directives are read as the preprocessor reads them, lines spliced and each
comment one blank: `#/**/include` is a directive, and so is an #include whose
header follows a comment over several lines; each is reported at the line of
its `#`, and a mark at the end of a spliced directive marks that line. A
symbolic link below SRC_DIR to a file outside it is refused with a line of its
own; one inside it is read as the file it names.

--prepare SOURCE configures and builds the CMake project SOURCE into the
folder of COMPILE_DB first (the fixtures' own small tree). With --expect,
every line that ends in `# expect: layer` or `// expect: layer` must be
reported and nothing else may be.
"""
import functools
import os
import re
import subprocess
import sys
import time

from build_units import (REPO_ROOT, flag, forced_names, jobs, load_units, marked_lines, option, real,
                         record_dependencies, relative_to)
from code_text import directive_text

FIRST_PLUGIN = 'google'  # modules from here on are plugins
CODE = ('.cpp', '.cc', '.cxx', '.hpp', '.hh', '.hxx', '.h', '.ipp', '.tpp', '.inl', '.inc')
INCLUDE = re.compile(r'^[ \t]*(?P<hash>#|%:)[ \t]*include(?:_next)?[ \t]*(?P<operand>.*?)[ \t]*(?://.*|/\*.*)?$', re.M)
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


LINK_WORD = re.compile(r'[A-Za-z0-9_.+-]+(?:::[A-Za-z0-9_.+-]+)*')


def linked_names(word):
    """The target names a word of a link list may stand for: itself, a `-l` flag's library, a
    library file's (lib<name>.a, .so)."""
    yield word
    if word.startswith('-l') and len(word) > 2:
        yield word[2:]
    library = re.fullmatch(r'lib(.+?)\.(?:a|so(?:\.[0-9.]+)?)', os.path.basename(word))
    if library:
        yield library.group(1)


def written_links(build_dir, written):
    """[(target name, source folder, [(word written, target it links)])] as the CMakeLists.txt
    files wrote them (cmake/link_edges.cmake writes them at configure time), or None before a
    configure has. An alias stands for its target; an imported target is a target of the folder
    that made it, linking what its link interface names."""
    path = os.path.join(build_dir, '.rule_checks', 'link_edges.tsv')
    if not os.path.exists(path):
        return None
    rows = [(line.rstrip('\n').split('\t') + [''] * 5)[:5] for line in open(path) if line.strip()]
    aliases = {name: links for name, _, links, _, kind in rows if kind == 'alias'}
    rows = [row for row in rows if row[4] != 'alias']
    names = {row[0] for row in rows}
    out = []
    for name, folder, *lists, kind in rows:
        deps = []
        if kind == 'imported' and not any(lists):
            # Made in a folder whose scope the configure's last step could not see into: its link
            # interface as its CMakeLists.txt set it.
            lists = [';'.join(dep for target, dep in written if target == name)]
        for item in ';'.join(lists).split(';'):
            # Generator expressions ($<LINK_ONLY:x>, conditions) are read for the targets they name;
            # the ::@ markers CMake puts around a link given from another folder name nothing.
            for word in LINK_WORD.findall(item):
                for candidate in linked_names(word):
                    target = aliases.get(candidate, candidate)
                    if target in names and target != name and (word, target) not in deps:
                        deps.append((word, target))
        out.append((name, real(folder), deps))
    return out


# A line comment of CMake's, and a string (kept whole where a `#` in it is no comment).
CMAKE_COMMENT = re.compile(r'"(?:\\.|[^"\\])*"|#(?!\[=*\[).*')
LINE_COMMENT = re.compile(r'#(?!\[=*\[).*')


@functools.lru_cache(maxsize=None)
def cmake_text(path, strings_kept=False):
    """A CMakeLists.txt's text with its line comments blanked in place (offsets and lines kept), read
    once a run: the links, the lines naming a link, a forced header or a written file all read it.
    With strings_kept, a string holding a `#` (a written file's content) is kept whole; else what
    follows the `#` is blanked like a comment, so a line reader never takes such content for a call."""
    text = open(path, errors='replace').read()
    if strings_kept:
        return CMAKE_COMMENT.sub(lambda m: m.group(0) if m.group(0).startswith('"') else ' ' * len(m.group(0)), text)
    return LINE_COMMENT.sub(lambda m: ' ' * len(m.group(0)), text)


CALL = re.compile(r'\b(target_link_libraries|vesk_module)\s*\(([^()]*)\)', re.I)
# A link interface set as a property: set_target_properties(NAME PROPERTIES INTERFACE_LINK_LIBRARIES
# words... [OTHER_PROPERTY value...]) or set_property(TARGET NAME [APPEND] PROPERTY INTERFACE_LINK_LIBRARIES words...).
PROPERTY = re.compile(r'\b(?:set_target_properties\s*\(\s*([^\s()]+)\s+PROPERTIES|set_property\s*\(\s*TARGET\s+'
                      r'([^\s()]+)(?:\s+APPEND(?:_STRING)?)?\s+PROPERTY)\s+INTERFACE_LINK_LIBRARIES\b([^()]*)\)', re.I)
# A variable's words: set(NAME words...), or the items a foreach loop gives NAME.
SET = re.compile(r'\b(?:set|foreach)\s*\(\s*([A-Za-z0-9_]+)\b(?:\s+IN\s+ITEMS\b)?([^()]*)\)', re.I)


def link_lines(lists_files):
    """{(target, dep): (file, line)} of every link written by target_link_libraries or vesk_module,
    a dependency given through a variable found at the line of its set()."""
    out = {}
    for path in lists_files:
        text = cmake_text(path)
        sets = {}
        for found in SET.finditer(text):
            sets.setdefault(found.group(1), []).append(found)

        def line_of(offset):
            return text.count('\n', 0, offset) + 1

        def expanded(word, at):
            """(word, offset) the written word stands for: a variable's words where they were given."""
            variable = re.fullmatch(r'\$\{([A-Za-z0-9_]+)\}', word)
            if not variable:
                return [(word, at)]
            return [(w.group(0), made.start(2) + w.start()) for made in sets.get(variable.group(1), [])
                    for w in re.finditer(r'[^\s]+', made.group(2))]

        for found in PROPERTY.finditer(text):
            for word in re.finditer(r'[^\s]+', found.group(3)):
                if re.fullmatch(r'[A-Z_]+', word.group(0)):
                    break  # the next property's name
                for given, given_at in expanded(word.group(0), found.start(3) + word.start()):
                    for dep in LINK_WORD.findall(given):
                        out.setdefault((found.group(1) or found.group(2), dep), (path, line_of(given_at)))
        for call in CALL.finditer(text):
            words = [(w.group(0), call.start(2) + w.start()) for w in re.finditer(r'[^\s]+', call.group(2))]
            if not words:
                continue
            if call.group(1).lower() == 'target_link_libraries':
                targets = [t for t, _ in expanded(*words[0])]
            else:
                targets = ['vesk_' + words[0][0]]
            for word, at in words[1:]:
                for given, given_at in expanded(word, at):
                    for dep in LINK_WORD.findall(given):
                        for target in targets:
                            out.setdefault((target, dep), (path, line_of(given_at)))
    return out


def naming_line(lists_files, target, word, folder):
    """(file, line) of a link written where the parse above cannot follow it: the line naming both
    the target and the word, else a call of a function or macro of the project's naming the word
    (the call says what the function's body links), the target's own folder's first, else the
    line of the target's own folder naming the word."""
    mine = os.path.join(folder, 'CMakeLists.txt')
    texts = {path: cmake_text(path)
             for path in sorted(lists_files, key=lambda f: f != mine) if os.path.exists(path)}
    made = {m.group(1).lower() for text in texts.values()
            for m in re.finditer(r'\b(?:function|macro)\s*\(\s*([A-Za-z0-9_]+)', text, re.I)}

    def named(w, line):
        return re.search(r'(?<![A-Za-z0-9_.+:-])' + re.escape(w) + r'(?![A-Za-z0-9_.+:-])', line)

    def calls_made(line):
        call = re.match(r'\s*([A-Za-z0-9_]+)\s*\(', line)
        return call is not None and call.group(1).lower() in made

    both = (lambda line: named(target, line) and named(word, line))
    through = (lambda line: calls_made(line) and named(word, line))
    own = [mine] if mine in texts else []
    for test, paths in ((both, own), (through, own), (both, texts), (through, texts), ((lambda line: named(word, line)), own)):
        for path in paths:
            for number, line in enumerate(texts[path].splitlines(), 1):
                if test(line):
                    return path, number
    return None


# A call that writes a file, its arguments: configure_file, file(WRITE|CONFIGURE|GENERATE|COPY...),
# a custom command's or target's OUTPUT or BYPRODUCTS.
WRITES = re.compile(r'\b(?:configure_file\s*\(|file\s*\(\s*(?:WRITE|APPEND|CONFIGURE|GENERATE|COPY_FILE|COPY|RENAME|'
                    r'TOUCH|DOWNLOAD)\b|add_custom_(?:command|target)\s*\()((?:"(?:\\.|[^"\\])*"|[^()"])*)\)', re.I)


def writing_line(lists_files, path, module_of):
    """(file, line) of the CMakeLists.txt line naming the file `path` in a call that writes it, a
    module's own files first."""
    name = re.compile(r'(?<![A-Za-z0-9_.+-])' + re.escape(os.path.basename(path)) + r'(?![A-Za-z0-9_.+-])')
    for lists in sorted(lists_files, key=lambda f: module_of(f) is None):
        if not os.path.exists(lists):
            continue
        text = cmake_text(lists, strings_kept=True)
        for call in WRITES.finditer(text):
            named = name.search(call.group(1))
            if named:
                return lists, text.count('\n', 0, call.start(1) + named.start()) + 1
    return None


def spelling_of(line):
    """Which way a CMakeLists.txt line forces a header in, if it does."""
    for spelling in ('-Wp', '-Xpreprocessor', '--include', '--imacros', '-imacros', '-include'):
        if spelling in line:
            return spelling
    return None


def forced_includes(unit, dirs):
    """[(header, by)] the unit's command line forces in before its first line (by its spelling), and
    the headers a precompiled header of the build names (by "precompiled")."""
    found = []
    for name, spelling in forced_names(unit.arguments[1:]):
        where = next((real(c) for c in [os.path.join(unit.directory, name)] + [os.path.join(d, name) for d in dirs]
                      if os.path.isfile(c)), None)
        if where is None:
            continue
        if os.path.basename(where).startswith('cmake_pch.'):
            # CMake's precompiled header: the headers target_precompile_headers named, by path.
            for directive in INCLUDE.finditer(open(where, errors='replace').read()):
                quoted = re.match(r'^["<]([^">]+)[">]', directive.group('operand'))
                if quoted and os.path.isfile(os.path.join(os.path.dirname(where), quoted.group(1))):
                    found.append((real(os.path.join(os.path.dirname(where), quoted.group(1))), 'precompiled'))
        else:
            found.append((where, spelling))
    return found


def forcing_line(lists_files, folder, header, by):
    """(file, line) of the CMakeLists.txt line that forces `header` in, the unit's own folder's first:
    the one naming the header's file beside -include, or beside target_precompile_headers."""
    def mine_first(f):
        return (not folder.startswith(os.path.dirname(f) + os.sep) and os.path.dirname(f) != folder, f)
    base = os.path.basename(header)
    for path in sorted(lists_files, key=mine_first):
        for number, line in enumerate(cmake_text(path).splitlines(), 1):
            if base in line and (spelling_of(line) or 'precompiled') == by:
                return path, number
    return None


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


def without_forced(arguments):
    out, i = [], 0
    while i < len(arguments):
        arg = arguments[i]
        if arg in ('-Xclang', '-Xpreprocessor') and arguments[i + 1:i + 2] in (['-include'], ['-include-pch'],
                                                                               ['-imacros']):
            i += 4
        elif arg in ('-include', '-imacros', '-include-pch', '--include', '--imacros'):
            i += 2
        elif arg == '-Winvalid-pch' or re.match(r'^(-include|-imacros|--include=|--imacros=|-Wp,-include|-Wp,-imacros|'
                                                 r'-Wp,--include|-Wp,--imacros)', arg):
            i += 1
        else:
            out.append(arg)
            i += 1
    return out


def macro_includes(path, unit):
    """[(line, header)] of the includes the preprocessor entered from `path` itself (for a header named by a macro)."""
    # Without the headers the command line forces in: those are reported where they are asked for,
    # and one guarded against a second read would hide the file's own include of it.
    run = subprocess.run(without_forced(unit.arguments) + ['-E', '-w', '-x', 'c++', path, '-o', '-'], cwd=unit.directory,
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


def prepare(source, build_dir):
    for command in (['cmake', '-S', source, '-B', build_dir, '-G', 'Ninja', f'-DVESK_ROOT={REPO_ROOT}'],
                    ['cmake', '--build', build_dir, '-j', str(jobs())]):
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f'{" ".join(command)} failed:\n{run.stdout[-2000:]}{run.stderr[-2000:]}')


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

    # Link edges, as each CMakeLists.txt wrote them: a target of ours belongs to the module whose
    # folder defines it, whatever its name (a helper library links for its module).
    lists_files = [os.path.join(os.path.dirname(src), 'CMakeLists.txt')] + sorted(
        os.path.join(folder, 'CMakeLists.txt') for folder, _, names in os.walk(src) if 'CMakeLists.txt' in names)
    written = link_lines([f for f in lists_files if os.path.exists(f)])
    targets = written_links(build_dir, written)
    if targets is None:
        # A tree configured before the edges were written: configure it once more.
        subprocess.run(['cmake', build_dir], capture_output=True)
        targets = written_links(build_dir, written)
    if targets is None:
        sys.exit(f'no link edges in {build_dir}/.rule_checks: configure it again (cmake/link_edges.cmake writes them)')
    module_of = {}
    for name, folder, _ in targets:
        rel = relative(folder)
        if rel is not None and layers.owner(rel):
            module_of[name] = layers.owner(rel)
    links = {m: set() for m in modules}
    for name, _, deps in targets:
        if module_of.get(name):
            links[module_of[name]].update(module_of[d] for _, d in deps if module_of.get(d))
    for name, folder, deps in targets:
        mine = module_of.get(name)
        for word, dep in deps:
            why = layers.refuses(mine, module_of.get(dep), links.get(mine, set()))
            if why:
                path, line = (written.get((name, word)) or written.get((name, dep))
                              or naming_line(lists_files, name, word, folder)
                              or (os.path.join(folder, 'CMakeLists.txt'), 0))
                shown_path = relative(real(path)) or os.path.relpath(path, os.path.dirname(src))
                faults.add((shown_path, line, f'{name} links {dep}' + (f' (as {word})' if word != dep else '')
                            + f': {why}'))

    # Include edges, from what the compiler read.
    units = load_units(database)
    record_dependencies(units, build_dir)
    reader = {}  # file -> a unit that read it
    reader_sources = {unit.source for unit in units}
    for unit in units:
        for path in [unit.source] + (unit.depends or []):
            reader.setdefault(real(path), unit)
    by_folder = {}
    for unit in sorted(units, key=lambda u: u.source):
        by_folder.setdefault(os.path.dirname(unit.source), unit)
    # A header the build writes into its tree outside the generated folder (a folder of its own, a
    # configure_file into the binary folder) belongs to the module whose CMakeLists.txt names it:
    # read by our units, it is code of ours like any other. One no module's CMakeLists.txt names
    # could hold anything for any module, so it is refused.
    elsewhere = {}  # path: (its module or None, (CMakeLists.txt, line) naming it or None)
    for unit in units:
        if relative(unit.source) is None:
            continue
        for path in unit.depends or []:
            if (path.startswith(build_dir + os.sep) and relative(path) is None and '/CMakeFiles/' not in path
                    and path not in reader_sources and path not in elsewhere):
                at = writing_line(lists_files, path, lambda f: layers.owner(relative(real(f)) or ''))
                elsewhere[path] = (layers.owner(relative(real(at[0])) or '') if at else None, at)

    def report_name(path):
        """The file as a report names it: below SRC_DIR or the generated folder, else from the checkout."""
        rel = relative(path)
        return rel if rel is not None or path not in elsewhere else os.path.relpath(path, REPO_ROOT)

    def owner(path):
        rel = relative(path)
        return layers.owner(rel) if rel is not None else elsewhere.get(path, (None,))[0]

    for path, (module, at) in elsewhere.items():
        if module is None:
            by = (f'{os.path.relpath(at[0], REPO_ROOT)}:{at[1]}, which is no module\'s CMakeLists.txt' if at
                  else 'no CMakeLists.txt that names it')
            faults.add((report_name(path), 1, f'written outside {os.path.relpath(generated or build_dir, REPO_ROOT)}/ by {by}: '
                        'write it below the build folder of the module that owns it'))
    # CMake's own files (a precompiled header's stub below CMakeFiles/) are checked where they are asked for.
    files = {p for p in reader if report_name(p) is not None and '/CMakeFiles/' not in p}
    for folder, _, names in os.walk(src):
        for n in names:
            if not n.endswith(CODE):
                continue
            path = os.path.join(folder, n)
            if relative(real(path)) is None:
                # A link to a file outside the tree: its includes would count for a module nobody
                # can tell from the file, so it is refused rather than followed or passed over.
                faults.add((os.path.relpath(path, src), 1, f'a symbolic link to {real(path)}, outside {shown}/: '
                            'put the file in the module that owns it'))
                continue
            files.add(real(path))
    searched = {}
    for path in sorted(files):
        rel = report_name(path)
        mine = owner(path)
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
        # Read as the preprocessor reads directives: `#/**/include` is one, and so is an #include
        # whose header follows a comment over several lines or a backslash's splice; each is
        # reported at the line of its `#`.
        text, line_at = directive_text(open(path, errors='replace').read())
        includes = []
        through_macro = False
        for directive in INCLUDE.finditer(text):
            operand, line = directive.group('operand'), line_at(directive.start('hash'))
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
            included = report_name(header)
            if included is None:
                continue
            why = layers.refuses(mine, owner(header), links.get(mine, set()))
            if why:
                writer = elsewhere.get(header, (None, None))[1]
                by = f' (written by {os.path.relpath(writer[0], REPO_ROOT)}:{writer[1]})' if writer else ''
                faults.add((rel, line, f'includes {included}{by}: {why}'))

    # A source compiled into a target of a module below its own (target_sources, a path in
    # add_library) takes the upper module's code into the lower one's library.
    for unit in units:
        rel = relative(unit.source)
        target = re.search(r'/CMakeFiles/([^/]+)\.dir/', unit.object or '')
        if rel is None or target is None or target.group(1) not in module_of:
            continue
        mine = module_of[target.group(1)]
        why = layers.refuses(mine, layers.owner(rel), links.get(mine, set()))
        if why:
            folder = next((f for n, f, _ in targets if n == target.group(1)), src)
            at = naming_line(lists_files, target.group(1), os.path.basename(unit.source), folder) or \
                naming_line(lists_files, os.path.basename(unit.source), os.path.basename(unit.source), folder)
            place = (relative(real(at[0])) or os.path.relpath(at[0], os.path.dirname(src)), at[1]) if at else (rel, 1)
            faults.add(place + (f'{target.group(1)} compiles {rel}: {why}',))

    # Headers the command line forces into a unit, reported at the CMakeLists.txt line that asks for them.
    for unit in units:
        rel = relative(unit.source)
        mine = layers.owner(rel) if rel is not None else None
        if mine is None:
            continue
        for header, by in forced_includes(unit, include_dirs(unit.arguments, unit.directory)):
            included = relative(header)
            why = included and layers.refuses(mine, layers.owner(included), links.get(mine, set()))
            if why:
                at = forcing_line(lists_files, os.path.dirname(unit.source), header, by)
                place = (relative(real(at[0])) or os.path.relpath(at[0], os.path.dirname(src)), at[1]) if at else (rel, 1)
                how = 'the precompiled header brings' if by == 'precompiled' else f'the {by} flag forces'
                faults.add(place + (f'{how} {included} into every unit: {why}',))

    print(f'layers: {len(files)} files, {sum(len(t[2]) for t in targets)} link edges, '
          f'{sum(len(u.depends or []) for u in units)} recorded reads of {len(units)} units, '
          f'in {time.monotonic() - started:.1f} s')
    if expect:
        return compare_expected([src] + ([generated] if generated else []) + sorted({os.path.dirname(p) for p in elsewhere}),
                                lambda path: report_name(path) or report_name(real(path)), faults)

    def shown_path(rel):
        # The file as it lies on disk: a generated one in the build's tree, the top CMakeLists.txt beside src/.
        for base in [src] + ([generated] if generated else []) + [os.path.dirname(src), REPO_ROOT]:
            if os.path.lexists(os.path.join(base, rel)):
                return os.path.relpath(os.path.join(base, rel), REPO_ROOT)
        return f'{shown}/{rel}'

    for rel, line, message in sorted(faults):
        print(f'{shown_path(rel)}:{line}: [layer] {message}')
    if faults:
        print('\nThe order is VESK_LAYERS in cmake/Modules.cmake: move what both modules need below both, '
              'rather than reordering the list to let a use run back up.')
    return 1 if faults else 0


EXPECT = re.compile(r'(//|#)\s*expect:\s*layer\s*$')


def compare_expected(folders, relative, faults):
    # A link is named by its own place: its target may lie outside every folder. A mark can end a
    # line spliced by backslashes only on its last piece: it marks the line the directive begins on.
    def begun(path, number):
        lines = open(path, errors='replace').read().split('\n')
        while number > 1 and lines[number - 2].endswith('\\'):
            number -= 1
        return number
    wanted = {(relative(path) or relative(real(path)), begun(path, number))
              for path, number, _ in marked_lines(folders, EXPECT)}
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
