#!/usr/bin/env python3
"""Fails when a lock the code marks is not held where the marks say it must be, or when the
analysis that proves it is switched off.

usage: check_thread_safety.py COMPILE_DB ROOT [--expect] [--allowed FILE] [--unchecked FILE] [--generated DIR]
                              [--cache DIR] [SOURCE...]

Reports clang's thread-safety analysis (host/runtime/thread_safety.hpp: VESK_GUARDED_BY,
VESK_REQUIRES, the capability locks of host/runtime/mutex.hpp) over every unit of the build's
compile database COMPILE_DB whose source is below ROOT or whose object the build writes below
its src/, whatever compiler the build itself uses. The analysis runs in the same clang parse as
the fiber check's matchers (check_fiber_rules.py's UnitReader, every warning off but the
analysis), and what a unit gave is kept for both: whichever check reads a unit first reads it
for the other, so a unit costs one parse for the two (a share of one: units of the same flags are
parsed several together, unit_batches.py). A unit clang cannot parse is a failure too,
since nothing was checked in it. The fiber check's allowed list (--allowed, default
cmake/fiber_rules.allowed) is read only for its lanes, which the shared matchers name.

Code of ours cannot switch the analysis off unseen, so these are refused where they are written:
a `#pragma` (or `_Pragma`) of clang or GCC that ignores a thread-safety warning or every warning, or
that marks a file of ours as a system header (whose warnings clang drops); a #define or #undef of
one of the annotation macros outside host/runtime/thread_safety.hpp, or a -D/-U of one on a
unit's command line. Every function the analysis is told to pass over (VESK_NO_THREAD_SAFETY_ANALYSIS,
however spelled) must be listed in --unchecked (default cmake/thread_safety.allowed) with the
reason its locking is right, as the fiber check's allowed places are.

The SOURCEs are checked instead of the database's units: each borrows the flags of the first
unit of src/, with ROOT as an include folder. With --expect, every line that ends in
`// expect: thread-safety` must be reported and nothing else may be (the fixtures).

Exits 77 (skipped) where no clang-query is installed.
"""
import os
import re
import shutil
import sys

from build_units import REPO_ROOT, flag, listed_entries, marked_lines, option
from check_fiber_rules import BORROWED_FLAGS, SOURCES, UnitReader, gcc_flags, relative
from code_text import code_text, directive_text

MARK = re.compile(r'//\s*expect:\s*thread-safety\s*$')
ANNOTATIONS_FILE = os.path.join(SOURCES, 'host', 'runtime', 'thread_safety.hpp')
# A pragma that silences the analysis where it stands: a diagnostic ignored (the analysis's
# warnings or every warning), or the file turned into a system header, whose warnings clang drops.
SILENCING = re.compile(r'(?:^[ \t]*(?:#|%:)[ \t]*pragma|\b_Pragma[ \t]*\([ \t]*(?:u8|u|U|L)?R?"\(?)[ \t]*'
                       r'(?:clang|GCC)[ \t]+(?:diagnostic[ \t]+ignored[ \t]+\\?"(?P<warning>-W(?:thread-safety[\w-]*|'
                       r'everything))|(?P<system>system_header))', re.M)
DEFINES = re.compile(r'^[ \t]*(?:#|%:)[ \t]*(define|undef)[ \t]+([A-Za-z_]\w*)', re.M)
# A function's name in its declaration's text: the (qualified) name before the first parameter list,
# once the annotations, attributes and template heads before it are taken out.
NAME = re.compile(r'((?:[A-Za-z_]\w*[ \t]*::[ \t]*)*~?[A-Za-z_]\w*|operator[^(]*)[ \t\n]*\(')
NOISE = re.compile(r'\bVESK_\w+(?:[ \t]*\((?:[^()]|\([^()]*\))*\))?|\b__attribute__[ \t]*\(\(.*?\)\)|\[\[.*?\]\]|'
                   r'\btemplate[ \t\n]*<[^{;]*?>(?=[ \t\n]*[A-Za-z_])', re.S)


def annotation_macros():
    try:
        return set(re.findall(r'^#define (VESK_\w+)', open(ANNOTATIONS_FILE).read(), re.M))
    except OSError:
        return set()


def load_unchecked(path):
    """{(place, function)} the analysis may pass over; exits naming an entry without a reason."""
    return {(fields[0], fields[1])
            for _, fields in listed_entries(path, 'a place, the function and the reason its locking is right')}


def function_name(path, line):
    """The name a function is declared by at `line` of `path`, as written there ('' when not found)."""
    try:
        text = code_text(open(path, errors='replace').read())
    except OSError:
        return ''
    start = sum(len(row) + 1 for row in text.split('\n')[:line - 1])
    head = re.split(r'[{;]', text[start:start + 2000], maxsplit=1)[0]
    found = NAME.search(NOISE.sub(' ', head))
    return re.sub(r'\s+', '', found.group(1)) if found else ''


def switched_off(paths, macros):
    """{(path, line): what} of every place in `paths` that would switch the analysis off."""
    found = {}
    for path in paths:
        if not os.path.isfile(path):
            continue  # a FIFO would never be read to its end
        try:
            raw = open(path, errors='replace').read()
        except OSError:
            continue
        if '\0' in raw:
            continue  # no source: an object or an image the tree keeps
        text, line_of = directive_text(code_text(raw))
        for hit in SILENCING.finditer(text):
            what = (f'a pragma ignores {hit.group("warning")}, which silences the thread-safety analysis'
                    if hit.group('warning') else 'a pragma makes this file a system header, whose thread-safety '
                    'reports clang drops')
            found[(path, line_of(hit.start()))] = what
        if os.path.realpath(path) == ANNOTATIONS_FILE:
            continue
        for hit in DEFINES.finditer(text):
            if hit.group(2) in macros:
                found[(path, line_of(hit.start()))] = (f'#{hit.group(1)} of {hit.group(2)}: the lock annotations are '
                                                       'defined in host/runtime/thread_safety.hpp alone')
    return found


def flags_line(source):
    for number, text in enumerate(open(source, errors='replace'), 1):
        if BORROWED_FLAGS.match(text):
            return number
    return 1


def files_below(folders):
    for top in folders:
        for folder, _, names in os.walk(top):
            if os.path.exists(os.path.join(folder, 'CMakeCache.txt')):
                continue
            for name in names:
                yield os.path.realpath(os.path.join(folder, name))


def main():
    args = sys.argv[1:]
    expect = flag(args, '--expect')
    cache_dir = option(args, '--cache')
    generated = option(args, '--generated')
    allowed_file = option(args, '--allowed') or os.path.join(REPO_ROOT, 'cmake', 'fiber_rules.allowed')
    unchecked_file = option(args, '--unchecked') or os.path.join(REPO_ROOT, 'cmake', 'thread_safety.allowed')
    database, root = args[0], os.path.realpath(args[1])
    if shutil.which('clang-query') is None or shutil.which('clang++') is None:
        print('thread-safety check skipped: no clang-query or clang++ found')
        return 77
    reader = UnitReader(database, root, generated, args[2:], allowed_file, cache_dir, 'thread_safety')
    listed = load_unchecked(unchecked_file)
    macros = annotation_macros()

    def shown(path):
        rel = relative(path, root, reader.generated)
        return os.path.relpath(os.path.join(root, rel), REPO_ROOT) if rel is not None else path

    reports = {}  # (path, line): {text}
    read_files = set()
    unchecked = set()
    for (source, unit, borrowed), (_, kept) in zip(reader.chosen, reader.read_all()):
        read_files.add(source)
        if not borrowed:
            read_files.update(unit.depends or [])
        if kept['errors']:
            reports.setdefault((source, 0), set()).add(
                'clang could not parse the unit, so nothing was checked in it: ' + ' | '.join(kept['errors'][:5])[:800])
            continue
        for path, line, text in kept['thread_safety']:
            if relative(path, root, reader.generated) is not None:
                reports.setdefault((path, line), set()).add(text)
        unchecked.update((path, line) for path, line in kept['unchecked']
                         if relative(path, root, reader.generated) is not None)
        arguments = gcc_flags(unit.arguments, borrowed, root, source, reader.build_dir)
        for arg, following in zip(arguments, arguments[1:] + ['']):
            spelled = re.match(r'^-[DU]\s*(VESK_\w+)', arg if arg not in ('-D', '-U') else arg + following)
            if spelled and spelled.group(1) in macros:
                # A fixture's flags are said at the line that gives them, a unit's at its source.
                line = flags_line(source) if borrowed else 1
                reports.setdefault((source, line), set()).add(
                    f'the command line sets {spelled.group(1)}: the lock annotations are defined in '
                    'host/runtime/thread_safety.hpp alone')
    reader.finish(True)

    ours = {p for p in read_files if relative(p, root, reader.generated) is not None}
    # Every file of the checked tree, and every file of ours a unit read (the build's generated ones).
    for (path, line), what in switched_off(sorted(ours | set(files_below([root]))), macros).items():
        reports.setdefault((path, line), set()).add(what)
    seen = set()
    for path, line in sorted(unchecked):
        rel = relative(path, root, reader.generated)
        name = function_name(path, line)
        seen.add((rel, name))
        if (rel, name) not in listed:
            reports.setdefault((path, line), set()).add(
                f'{name or "this function"} is passed over by the analysis (VESK_NO_THREAD_SAFETY_ANALYSIS) but not '
                f'listed in {os.path.relpath(unchecked_file, REPO_ROOT)} with the reason its locking is right')

    failed = False
    if expect:
        wanted = set()
        for path, number, _ in marked_lines([root] + reader.generated[:-1], MARK):
            wanted.add((os.path.realpath(path), number))
        for path, line in sorted(wanted - set(reports)):
            print(f'{shown(path)}:{line}: expected a thread-safety report, found none')
            failed = True
        for (path, line), texts in sorted(reports.items()):
            if (path, line) not in wanted:
                print(f'{shown(path)}:{line}: unexpected: {"; ".join(sorted(texts))}')
                failed = True
        if not failed:
            print(f'every one of the {len(wanted)} marked reports was given, and nothing else')
    else:
        for (path, line), texts in sorted(reports.items()):
            for text in sorted(texts):
                print(f'{shown(path)}:{line}: {text}')
        failed = bool(reports)
        if not args[2:]:
            for rel, name in sorted(listed - seen):
                print(f'{os.path.relpath(unchecked_file, REPO_ROOT)}: {rel} {name} is listed but no longer passed '
                      'over by the analysis: take the entry out')
                failed = True
    print(f'thread-safety: {len(reader.chosen)} units, {len(reports)} places reported')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
