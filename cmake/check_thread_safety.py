#!/usr/bin/env python3
"""Fails when a lock the code marks is not held where the marks say it must be.

usage: check_thread_safety.py COMPILE_DB ROOT [--expect] [--cache DIR] [SOURCE...]

Runs clang's thread-safety analysis (host/runtime/thread_safety.hpp: VESK_GUARDED_BY,
VESK_REQUIRES, the capability locks of host/runtime/mutex.hpp) over every unit of the build's
compile database COMPILE_DB whose source is below ROOT or whose object the build writes below
its src/, whatever compiler the build itself uses: clang only parses each unit
(-fsyntax-only) with every other warning off, so the check costs a parse per unit and
nothing the build's own compiler thinks of the code. A unit clang cannot parse is a failure
too, since nothing was checked in it.

What a unit gave is kept under .rule_checks/thread_safety beside COMPILE_DB, keyed by its flags
and the content of every file the compiler read for it (ninja's record of the compiler's
dependency files); only changed units are parsed again.

The SOURCEs are checked instead of the database's units: each borrows the flags of the first
unit below ROOT, with ROOT as an include folder. With --expect, every line that ends in
`// expect: thread-safety` must be reported and nothing else may be (the fixtures).

Exits 77 (skipped) where no clang++ is installed.
"""
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

from build_units import REPO_ROOT, ContentHashes, ResultCache, flag, jobs, load_units, option, record_dependencies, \
    relative_to, unit_key

CACHE_FORMAT = 1  # raise when what a unit keeps changes shape
# Only the analysis speaks, and it is an error; the build's GCC warning options mean nothing to clang.
ANALYSIS = ['-fsyntax-only', '-Wno-everything', '-Wthread-safety', '-Werror=thread-safety', '-fsized-deallocation']
# The flags of a unit that decide what clang reads: macros, include folders, the language.
KEPT_WITH_VALUE = ('-isystem', '-iquote', '-idirafter', '-include')
KEPT = ('-D', '-U', '-I', '-std=')
DIAGNOSTIC = re.compile(r'^(.*?):(\d+):\d+: (?:fatal )?(error|warning): (.*)$')
MARK = re.compile(r'//\s*expect:\s*thread-safety\s*$')


def clang_flags(arguments):
    out, i = [], 1
    while i < len(arguments):
        arg = arguments[i]
        if arg in KEPT_WITH_VALUE and i + 1 < len(arguments):
            out += [arg, arguments[i + 1]]
            i += 2
            continue
        if arg.startswith(KEPT):
            out.append(arg)
        i += 1
    return out + ANALYSIS


def analyse(clang, source, flags, directory):
    """What clang reported for one unit: [(path, line, text)], errors of the parse included."""
    run = subprocess.run([clang] + flags + [source], cwd=directory, capture_output=True, text=True)
    found = []
    for line in run.stderr.splitlines():
        hit = DIAGNOSTIC.match(line)
        if hit:
            found.append((os.path.realpath(os.path.join(directory, hit.group(1))), int(hit.group(2)), hit.group(4)))
    if run.returncode != 0 and not found:
        found.append((source, 0, 'clang could not parse the unit: ' + (run.stderr.strip() or 'no message')[:500]))
    return found


def shown(path):
    return relative_to(path, [REPO_ROOT]) or path


def marked(sources):
    lines = set()
    for source in sources:
        for number, text in enumerate(open(source, errors='replace'), 1):
            if MARK.search(text.rstrip()):
                lines.add((source, number))
    return lines


def main():
    started = time.monotonic()
    args = sys.argv[1:]
    expect = flag(args, '--expect')
    cache_dir = option(args, '--cache')
    database, root = args[0], os.path.realpath(args[1])
    clang = shutil.which(os.environ.get('VESK_CLANG', 'clang++'))
    if clang is None:
        print('thread-safety check skipped: no clang++ found')
        return 77
    build_dir = os.path.dirname(os.path.realpath(database))
    cache_dir = cache_dir or os.path.join(build_dir, '.rule_checks', 'thread_safety')
    units = load_units(database)
    record_dependencies(units, build_dir)
    generated = os.path.join(build_dir, 'src') + os.sep
    ours = [u for u in units if u.source.startswith(root + os.sep) or (u.object or '').startswith(generated)]
    if args[2:]:
        donor = next(u for u in units if u.source.startswith(os.path.join(REPO_ROOT, 'src') + os.sep))
        chosen = [(os.path.realpath(s), ['-I' + root] + clang_flags(donor.arguments), donor.directory, None)
                  for s in args[2:]]
    else:
        chosen = [(u.source, clang_flags(u.arguments), u.directory, u) for u in ours]
    version = subprocess.run([clang, '--version'], capture_output=True, text=True).stdout
    salt = f'{CACHE_FORMAT}\n{version}'
    hashes = ContentHashes(os.path.join(cache_dir, 'content_hashes.json'))
    cache = ResultCache(cache_dir)

    def check(source, flags, directory, unit):
        key = unit_key(unit, salt, hashes, flags) if unit is not None else None
        kept = cache.get(key)
        if kept is not None:
            return kept, True
        found = analyse(clang, source, flags, directory)
        if not any(line == 0 for _, line, _ in found):
            cache.put(key, found)
        return found, False

    reports, parsed = {}, 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        for found, kept in pool.map(lambda c: check(*c), chosen):
            parsed += 0 if kept else 1
            for path, line, text in found:
                reports.setdefault((path, line), set()).add(text)
    hashes.save()

    failed = False
    if expect:
        wanted = marked([source for source, _, _, _ in chosen])
        for path, line in sorted(wanted - set(reports)):
            print(f'{shown(path)}:{line}: expected a thread-safety report, found none')
            failed = True
        for (path, line), texts in sorted(reports.items()):
            if (path, line) not in wanted:
                print(f'{shown(path)}:{line}: unexpected: {"; ".join(sorted(texts))}')
                failed = True
    else:
        for (path, line), texts in sorted(reports.items()):
            for text in sorted(texts):
                print(f'{shown(path)}:{line}: {text}')
        failed = bool(reports)
    print(f'thread-safety: {len(chosen)} units, {parsed} parsed, {len(reports)} places reported, '
          f'{time.monotonic() - started:.1f} s')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
