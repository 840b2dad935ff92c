#!/usr/bin/env python3
"""Fails when a source file includes a module listed after its own.

usage: check_layers.py SRC_DIR MODULE...

MODULEs are folders under SRC_DIR, lowest first (VESK_LAYERS in
cmake/Modules.cmake). A file belongs to the longest listed folder that holds
it, and may include headers of its own module and of modules listed before
it. Plugins come last; a plugin may include another plugin only when its
CMakeLists.txt links that plugin's library (google_admin on google). Every
folder directly under SRC_DIR must be listed.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
FIRST_PLUGIN = 'google'  # modules from here on are plugins


def owner(path, modules):
    best = None
    for m in modules:
        if path == m or path.startswith(m + '/'):
            if best is None or len(m) > len(best):
                best = m
    return best


def linked_modules(src, module):
    try:
        text = open(os.path.join(src, module, 'CMakeLists.txt')).read()
    except OSError:
        return set()
    return set(re.findall(r'\bvesk_([a-z0-9_]+)\b', text))


def main():
    src, modules = sys.argv[1], sys.argv[2:]
    rank = {m: i for i, m in enumerate(modules)}
    plugins = set(modules[modules.index(FIRST_PLUGIN):])
    faults = []
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in rank:
            faults.append(f'src/{entry}/ is not listed in VESK_LAYERS')
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith(('.hpp', '.cpp', '.h')):
                continue
            rel = os.path.relpath(os.path.join(root, name), src)
            mine = owner(rel, modules)
            if mine is None:
                continue  # main.cpp: the assembly may include anything
            links = linked_modules(src, mine.split('/')[0]) if mine in plugins else set()
            for included in INCLUDE.findall(open(os.path.join(root, name), errors='replace').read()):
                theirs = owner(included, modules)
                if theirs is None or theirs == mine:
                    continue
                if theirs in plugins and mine in plugins:
                    if theirs.replace('/', '_') not in links:
                        faults.append(f'src/{rel}: plugin {mine} includes "{included}" of plugin {theirs} it does not link')
                elif rank[theirs] > rank[mine]:
                    faults.append(f'src/{rel}: {mine} includes "{included}" of {theirs}, which is listed after it')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
