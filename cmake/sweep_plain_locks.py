#!/usr/bin/env python3
"""Replaces the standard mutexes of src/ with the runtime's counted ones.

usage: sweep_plain_locks.py SRC_DIR

Every std::mutex becomes host::runtime::Mutex and every std::shared_mutex
becomes host::runtime::SharedMutex (fully qualified in a file outside namespace
vesk), outside the places
check_plain_locks.py allows. Their guards (std::lock_guard, std::unique_lock,
std::scoped_lock, std::shared_lock) take any lockable and stay as they are; a
std::condition_variable in a changed file becomes std::condition_variable_any,
which waits with any lock. The file gains #include "host/runtime/mutex.hpp",
in order among its project includes. Running it again changes nothing.

A recursive or timed standard mutex is not replaced: the check names it, and
it needs a decision (FiberMutex if it is held across a wait).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_plain_locks import checked_files  # noqa: E402

REPLACE = [
    (re.compile(r'\bstd::shared_mutex\b'), 'SharedMutex'),
    (re.compile(r'\bstd::mutex\b'), 'Mutex'),
]
CONDITION = re.compile(r'\bstd::condition_variable\b(?!_any)')
HEADER = '#include "host/runtime/mutex.hpp"'
QUOTED = re.compile(r'^#include "([^"]+)"$')


def add_include(lines, rel):
    if HEADER in lines:
        return lines
    own = os.path.splitext(rel)[0] + '.hpp'
    quoted = [i for i, line in enumerate(lines) if QUOTED.match(line)]
    # Blocks of consecutive project includes, the file's own header on its own.
    blocks = []
    for i in quoted:
        if QUOTED.match(lines[i]).group(1) == own and rel.endswith('.cpp'):
            continue
        if blocks and blocks[-1][-1] == i - 1:
            blocks[-1].append(i)
        else:
            blocks.append([i])
    if blocks:
        block = blocks[0]
        at = next((i for i in block if lines[i] > HEADER), block[-1] + 1)
        return lines[:at] + [HEADER] + lines[at:]
    # No project include besides the file's own header (or none at all).
    own_line = next((i for i in quoted if QUOTED.match(lines[i]).group(1) == own), None)
    if own_line is not None:
        return lines[:own_line + 1] + ['', HEADER] + lines[own_line + 1:]
    first = next((i for i, line in enumerate(lines) if line.startswith('#include')), None)
    if first is None:
        first = next(i for i, line in enumerate(lines) if line.startswith('#pragma once')) + 1
        return lines[:first] + ['', HEADER] + lines[first:]
    return lines[:first] + [HEADER, ''] + lines[first:]


def sweep(path, rel):
    text = open(path).read()
    # Code inside namespace vesk reaches the runtime as host::runtime.
    prefix = 'host::runtime::' if re.search(r'^namespace vesk\b', text, re.M) else 'vesk::host::runtime::'
    changed = text
    for pattern, replacement in REPLACE:
        changed = pattern.sub(prefix + replacement, changed)
    if changed == text:
        return False
    changed = CONDITION.sub('std::condition_variable_any', changed)
    lines = add_include(changed.split('\n'), rel)
    open(path, 'w').write('\n'.join(lines))
    return True


def main():
    src = sys.argv[1]
    for path, rel in checked_files(src):
        if sweep(path, rel):
            print(f'src/{rel}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
