#!/usr/bin/env python3
"""Every figure the README's Performance section prints is one bench/HISTORY.md records.

A figure is a number as the README writes it: digits in groups of three joined by spaces
(`161 157`), with or without decimals. Text in backquotes (commands, settings, commits) is
not read. Prints each figure the history lacks, with its README line, and exits 1 if any.

    bench/check_figures.py README.md bench/HISTORY.md
    bench/check_figures.py --self-test
"""

import re
import sys

FIGURE = re.compile(r"(?<![\w.])\d{1,3}(?: \d{3})+(?:\.\d+)?(?!\w)|(?<![\w.])\d+(?:\.\d+)?(?!\w)")
CODE = re.compile(r"`[^`]*`")


def figures(text):
    return set(FIGURE.findall(CODE.sub(" ", text)))


def performance_section(readme):
    """The lines of the README's "## Performance" section, with their line numbers."""
    lines = readme.split("\n")
    out, inside = [], False
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            inside = line.strip() == "## Performance"
            continue
        if inside:
            out.append((number, line))
    return out


def missing(readme, history):
    """(line number, figure) for each figure of the Performance section the history lacks."""
    recorded = figures(history)
    found = []
    for number, line in performance_section(readme):
        for figure in FIGURE.findall(CODE.sub(" ", line)):
            if figure not in recorded:
                found.append((number, figure))
    return found


def self_test():
    history = "| run | 161 157 req/s, p99 2.47 ms | 1.03× | 2026-12-17 `cc7ea62d` |\n"
    cases = [
        # (README text, the figures reported missing)
        ("## Performance\n\n161 157 req/s, p99 2.47 ms, 1.03×\n", []),
        ("## Performance\n\n161 157 req/s, p99 2.48 ms\n", ["2.48"]),
        # a group of thousands is one figure: 161 is not 161 157
        ("## Performance\n\n161 req/s\n", ["161"]),
        ("## Performance\n\n61 157 req/s\n", ["61 157"]),
        # commands and commits in backquotes are not figures
        ("## Performance\n\n`VESK_BENCH_SECONDS=30 bench/cap_hold.sh` on `5726cd35`\n", []),
        # only the Performance section is read
        ("## Configuration\n\n`VESK_PORT` 8080\n\n## Performance\n\n2.47 ms\n\n## Next\n\n99 ms\n", []),
        ("## Performance\n\n### Sub\n\n3.5×\n", ["3.5"]),
    ]
    failed = 0
    for readme, expected in cases:
        got = [figure for _, figure in missing(readme, history)]
        if got != expected:
            failed += 1
            print(f"self-test: {readme!r}: expected {expected}, got {got}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        readme = f.read()
    with open(argv[2], encoding="utf-8") as f:
        history = f.read()
    found = missing(readme, history)
    for number, figure in found:
        print(f"{argv[1]}:{number}: {figure} is in no run of {argv[2]}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
