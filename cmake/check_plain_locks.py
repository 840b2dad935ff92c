#!/usr/bin/env python3
"""Fails when a standard mutex is used where code may run on a fiber.

usage: check_plain_locks.py SRC_DIR

Code on a fiber locks with host/runtime/mutex.hpp: runtime::Mutex and
runtime::SharedMutex for state touched briefly (each thread counts the ones it
holds, and a fiber switched out while holding one fails loudly in test builds),
runtime::FiberMutex for a lock held across a wait. A std::mutex is invisible to
that check, so it may appear only in the places listed in ALLOWED below, each
with the reason it cannot or need not use the runtime's locks.
"""
import os
import re
import sys

STD_MUTEX = re.compile(
    r'\bstd::(mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|shared_mutex|shared_timed_mutex)\b')

# Folders (ending in "/") and files below SRC_DIR where a standard mutex is allowed.
ALLOWED = {
    # The runtime builds its waits from them: Condition's waiter list, the
    # executor's queues and the blocking pool are held briefly and never across
    # a switch, and the runtime's own locks cannot count themselves.
    'host/runtime/': 'the fiber runtime itself',
    # Below the runtime in the link order (host_runtime links vesk_host, which
    # links vesk_json), so they cannot use its locks; none of them waits.
    'json/': 'below the runtime',
    'utils/': 'below the runtime',
    'host/logging.cpp': 'below the runtime; the log sinks lock only around a write',
    'host/config_service.cpp': 'below the runtime',
}
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)


def allowed(rel):
    return any(rel == place or (place.endswith('/') and rel.startswith(place)) for place in ALLOWED)


def checked_files(src):
    """(path, path below src) of every C++ file outside the allowed places."""
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.hpp', '.cpp', '.h')):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            if not allowed(rel):
                yield path, rel


def main():
    src = sys.argv[1]
    faults = []
    for path, rel in checked_files(src):
        text = COMMENT.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), open(path, errors='replace').read())
        for number, line in enumerate(text.split('\n'), 1):
            for found in STD_MUTEX.finditer(line):
                faults.append(f'src/{rel}:{number}: std::{found.group(1)} where code may run on a fiber; '
                              'use host/runtime/mutex.hpp (Mutex, SharedMutex, or FiberMutex across waits)')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
