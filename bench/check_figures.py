#!/usr/bin/env python3
"""Every figure the README's Performance section prints is one bench/HISTORY.md records for the run it cites.

A figure is a number as the README writes it: digits in groups of three joined by spaces
(`161 157`), with or without decimals; a number after a slash (a network's /24) is none. Text in backquotes (commands, settings, commits) is
not read for figures.

A run is cited by a commit in backquotes (`cc7ea62d`). A row of a table cites the commits it
and its header name; a row whose run cell begins "the same" also those of the row above it; a
row of a table with no run column also those of the paragraph leading into the table. A
paragraph or list item cites the commits it names or, naming none, those its subsection names
(the section's opening, before its first subsection, those the whole section names).

The history holds a run's figures in every entry that names its commit: a list item or a
paragraph, or a table together with the notes right above it (its rows name the commit that
recorded them, the notes the code they measured).

Prints what is wrong with its README line and exits 1: no Performance section, a section with
no figure in it, a row or paragraph with figures that cites no run, a figure that no entry of
the runs it cites holds.

    bench/check_figures.py README.md bench/HISTORY.md
    bench/check_figures.py --self-test
"""

import re
import sys

FIGURE = re.compile(r"(?<![\w./-])\d{1,3}(?: \d{3})+(?:\.\d+)?(?![\w-])|(?<![\w./-])\d+(?:\.\d+)?(?![\w-])")
CODE = re.compile(r"`[^`]*`")
COMMIT = re.compile(r"`([0-9a-f]{7,40})`")
COMMENT = re.compile(r"<!--.*?-->", re.S)
SEPARATOR = re.compile(r"^\|[-:| ]+\|$")
HEADING = "## Performance"


def figures_of(text):
    return FIGURE.findall(CODE.sub(" ", text))


def commits_of(text):
    return set(COMMIT.findall(text))


def blocks(numbered_lines):
    """(kind, first line number, text): "row", "separator", "heading" or "text" (a paragraph or
    a list item with its continuation and nested lines)."""
    out, lines = [], []

    def flush():
        if lines:
            out.append(("text", lines[0][0], " ".join(line for _, line in lines)))
            lines.clear()

    for number, line in numbered_lines:
        if line.startswith("|"):
            flush()
            out.append(("separator" if SEPARATOR.match(line.strip()) else "row", number, line))
        elif line.startswith("#"):
            flush()
            out.append(("heading", number, line))
        elif not line.strip():
            flush()
        else:
            if line.startswith("- "):
                flush()
            lines.append((number, line))
    flush()
    return out


def numbered(text):
    # A comment keeps its lines, blank, so the numbers stay the file's.
    text = COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    return list(enumerate(text.split("\n"), 1))


def performance_section(readme):
    """The line number of the README's "## Performance" heading and the numbered lines of its
    section; None when it has none."""
    out, inside, heading = [], False, None
    for number, line in numbered(readme):
        if line.startswith("## "):
            inside = line.strip() == HEADING
            if inside and heading is None:
                heading = number
            continue
        if inside:
            out.append((number, line))
    return None if heading is None else (heading, out)


def history_runs(history):
    """{commit: the figures of every history entry that names it}."""
    entries, notes, table = [], [], None
    for kind, _, text in blocks(numbered(history)):
        if kind in ("row", "separator"):
            if table is None:
                table, notes = notes, []
            table.append(text)
            continue
        if table is not None:
            entries.append(" ".join(table))
            table = None
        if kind == "heading":
            entries += notes
            notes = []
        else:
            notes.append(text)
    if table is not None:
        entries.append(" ".join(table))
    entries += notes
    runs = {}
    for entry in entries:
        for commit in commits_of(entry):
            runs.setdefault(commit, set()).update(figures_of(entry))
    return runs


def cells(row):
    return [cell.strip() for cell in row.strip().strip("|").split("|")]


def cited(section):
    """(line number, text, the commits it cites, whether it is a row) for each row, paragraph
    and list item of the section."""
    subsections = [[]]
    for block in blocks(section):
        if block[0] == "heading":
            subsections.append([])
        else:
            subsections[-1].append(block)
    everything = commits_of(" ".join(text for _, _, text in blocks(section)))
    out = []
    for place, blocks_of_subsection in enumerate(subsections):
        # The opening, before the first subsection, speaks for all of them.
        named = everything if place == 0 else commits_of(" ".join(text for _, _, text in blocks_of_subsection))
        leading, header, above, run_column, previous = set(), set(), set(), None, None
        for kind, number, text in blocks_of_subsection:
            own = commits_of(text)
            if kind == "separator":
                previous = kind
                continue
            if kind == "row" and previous not in ("row", "separator"):
                header = own
                names = cells(text)
                run_column = names.index("run") if "run" in names else None
                runs = own | leading
            elif kind == "row":
                row = cells(text)
                if run_column is None:
                    runs = own | header | leading
                elif run_column < len(row) and row[run_column].startswith("the same"):
                    runs = own | header | above
                else:
                    runs = own | header
            else:
                leading = own
                runs = own or named
            above = runs
            previous = kind
            out.append((number, text, runs, kind == "row"))
    return out


def problems(readme, history):
    """(line number, what is wrong) for the README's Performance section against the history."""
    found_section = performance_section(readme)
    if found_section is None:
        return [(0, f'no "{HEADING}" section')]
    heading, section = found_section
    runs = history_runs(history)
    found, any_figure = [], False
    for number, text, commits, _ in cited(section):
        figures = figures_of(text)
        if not figures:
            continue
        any_figure = True
        if not commits:
            found.append((number, "cites no run (no commit in backquotes) for " + ", ".join(figures)))
            continue
        recorded = set().union(*(runs.get(commit, set()) for commit in commits))
        names = ", ".join(f"`{commit}`" for commit in sorted(commits))
        for figure in figures:
            if figure not in recorded:
                found.append((number, f"{figure} is in no entry of the runs it cites ({names})"))
    if not any_figure:
        found.append((heading, "the Performance section holds no figure"))
    return found


def self_test():
    history = (
        "## Plain routes\n\n"
        "- Two runs of the code of `aaaaaaa1`, load 5.7 to 10.9.\n\n"
        "| benchmark | ours | recorded |\n|---|---|---|\n"
        "| public route | 161 157 req/s, p99 2.47 ms; 1.03× | 2026-12-17 `bbbbbbb2` (current) |\n\n"
        "## Other\n\n"
        "- On `ccccccc3`: 2.48 ms, 99 ms.\n"
    )
    cases = [
        # (README text, the lines and what is reported)
        ("## Performance\n\n161 157 req/s, p99 2.47 ms, 1.03× (`bbbbbbb2`)\n", []),
        # the note above a table speaks for its rows, and the rows for the note
        ("## Performance\n\nThe code of `aaaaaaa1`: 161 157 req/s at load 5.7 to 10.9\n", []),
        # a figure of another run is not this run's
        ("## Performance\n\n161 157 req/s, p99 2.48 ms (`bbbbbbb2`)\n",
         [(3, "2.48 is in no entry of the runs it cites (`bbbbbbb2`)")]),
        ("## Performance\n\n2.48 ms (`ccccccc3`)\n", []),
        # a commit the history never names holds nothing
        ("## Performance\n\n2.47 ms (`ddddddd4`)\n", [(3, "2.47 is in no entry of the runs it cites (`ddddddd4`)")]),
        ("## Performance\n\n2.47 ms\n", [(3, "cites no run (no commit in backquotes) for 2.47")]),
        # a network's prefix is no figure
        ("## Performance\n\n2.47 ms, each from a /24 of its own (`bbbbbbb2`)\n", []),
        # a group of thousands is one figure: 161 is not 161 157
        ("## Performance\n\n161 req/s (`bbbbbbb2`)\n", [(3, "161 is in no entry of the runs it cites (`bbbbbbb2`)")]),
        ("## Performance\n\n61 157 req/s (`bbbbbbb2`)\n",
         [(3, "61 157 is in no entry of the runs it cites (`bbbbbbb2`)")]),
        # commands in backquotes are not figures; a paragraph naming no commit cites its subsection's
        ("## Performance\n\n`VESK_BENCH_SECONDS=30 bench/cap_hold.sh` on `ccccccc3`\n\n99 ms\n", []),
        # the run cell "the same" carries the row above's runs, a new run cites its own
        ("## Performance\n\n| case | ours | run |\n|---|---|---|\n| a | 161 157 req/s | `bbbbbbb2` |\n"
         "| b | 2.47 ms | the same run |\n| c | 2.47 ms | another run |\n",
         [(7, "cites no run (no commit in backquotes) for 2.47")]),
        # a table without a run column cites its header's and its leading paragraph's runs
        ("## Performance\n\nOn `ccccccc3`:\n\n| case | ours |\n|---|---|\n| a | 99 ms |\n", []),
        ("## Performance\n\n| case | `ccccccc3` |\n|---|---|\n| a | 99 ms |\n| b | 2.47 ms |\n",
         [(6, "2.47 is in no entry of the runs it cites (`ccccccc3`)")]),
        # only the Performance section is read, and each subsection cites for itself
        ("## Configuration\n\n`VESK_PORT` 8080\n\n## Performance\n\n2.47 ms (`bbbbbbb2`)\n\n## Next\n\n7 ms\n", []),
        ("## Performance\n\n### One\n\n2.48 ms on `ccccccc3`\n\n### Two\n\n99 ms\n",
         [(9, "cites no run (no commit in backquotes) for 99")]),
        # the opening speaks for every subsection
        ("## Performance\n\nAt 99 ms and 2.47 ms.\n\n### One\n\n2.48 ms on `ccccccc3`\n\n### Two\n\n2.47 ms (`bbbbbbb2`)\n",
         []),
        # a comment is not read
        ("## Performance\n\n2.47 ms (`bbbbbbb2`)\n<!-- 123 ms,\n     456 ms -->\n", []),
        # nothing to check is a failure, never a pass
        ("## Performance\n\nNo figures yet.\n", [(1, "the Performance section holds no figure")]),
        ("## Speed\n\n161 157 req/s (`bbbbbbb2`)\n", [(0, 'no "## Performance" section')]),
    ]
    failed = 0
    for readme, expected in cases:
        got = problems(readme, history)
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
    found = problems(readme, history)
    for number, what in found:
        print(f"{argv[1]}:{number}: {what} in {argv[2]}" if "in no entry" in what else f"{argv[1]}:{number}: {what}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
