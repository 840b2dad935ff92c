"""Where GCC, which builds the server, and clang, which the fiber check reads it with, see different code.

Both preprocessors run over the whole unit with its build's flags (-E -dD, so a #define stays in
place as a line), so a test of the compiler counts wherever its answer went: a macro another file
defines as `!defined(__clang__)`, or as 0 or 1 under `#ifdef __clang__`, a library's configuration
macro. A conditional of one of our files whose groups the two keep differently is reported at its
`#if`; a line of ours that spells a compiler's own macro (`__GNUC__`) and reads differently at the
line. A macro that only expands differently (an attribute only clang is given) is reported where
its definition is chosen, not at each use: lines outside a conditional are not compared.
"""

import bisect
import functools
import os
import re

from build_units import real, run_watched
from code_text import code_text

# A line marker: # LINE "FILE" FLAGS (2 returns from an include).
LINE_MARKER = re.compile(r'^# (\d+) "((?:[^"\\]|\\.)*)"((?: \d)*)$')
CONDITIONAL = re.compile(r'^[ \t]*(?:#|%:)[ \t]*(if|ifdef|ifndef|elif|elifdef|elifndef|else|endif)\b')
COMPILER_MACRO = re.compile(r'\b(?:__clang\w*|__GNU[CG]\w*|__llvm__|__VERSION__|_MSC_VER|__INTEL\w*)')


def kept_lines(output, directory, ours, unplaced=None):
    """{path: {line: code}} of the lines of our files a preprocessor's output keeps: code, a #define or
    #undef, an #include it entered (as no code). A line marker (a #line directive's) naming a file
    that does not exist adds (path, line, name) of the directive to `unplaced`, when it sits in a
    file of ours: what follows it cannot be placed in any file, so it is compared nowhere."""
    kept, current, line = {}, None, 1
    for row in output.split('\n'):
        marker = LINE_MARKER.match(row) if row.startswith('# ') else None
        if marker:
            number, name = int(marker.group(1)), marker.group(2)
            path = real(os.path.join(directory, name))
            if not name.startswith('<') and not os.path.exists(path):
                if current is not None and unplaced is not None:
                    unplaced.add((current_path, line, name))
                current, line = None, number
                continue
            line = number
            current_path = path
            # <built-in> and <command-line> are the compilers' own.
            current = kept.setdefault(path, {}) if not name.startswith('<') and ours(path) else None
            if current is not None and '2' in marker.group(3).split():
                current.setdefault(line - 1, '')  # back from the include on the line before
            continue
        if current is not None and row.strip():
            # Blanks are the preprocessors' own choice: the code is its tokens.
            current[line] = ''.join(row.split())
        line += 1
    return kept


def chains(lines):
    """[(line of the #if, [(directive line, next directive line)] of each group, (chain, group) it
    sits in or None)] of every conditional of the file, an enclosing one before those it holds."""
    found, open_chains, continued = [], [], False
    for number, row in enumerate(lines, 1):
        directive = None if continued else CONDITIONAL.match(row)
        continued = row.endswith('\\')
        if directive is None:
            continue
        word = directive.group(1)
        if word.startswith('if'):
            parent = (open_chains[-1], len(found[open_chains[-1]][1]) - 1) if open_chains else None
            found.append((number, [[number, len(lines) + 1]], parent))
            open_chains.append(len(found) - 1)
        elif open_chains:
            groups = found[open_chains[-1]][1]
            groups[-1][1] = number
            if word == 'endif':
                open_chains.pop()
            else:
                groups.append([number, len(lines) + 1])
    return found


@functools.lru_cache(maxsize=None)
def conditionals(path):
    """(code lines, chains) of one of our files: alike for every unit that reads it, so made once a run
    (none for a file that cannot be read)."""
    try:
        lines = code_text(open(path, errors='replace').read()).split('\n')
    except OSError:
        return [], []
    return lines, chains(lines)


LINE_DIRECTIVE = re.compile(r'^[ \t]*(?:#|%:)[ \t]*(?:line\b|\d)')


def may_differ(path):
    """Whether the file holds anything the two compilers could keep differently, or that only their
    views show: a conditional, a line spelling a compiler's own macro, a #line directive or line
    marker. A unit reading none such of ours needs no comparison."""
    lines, file_chains = conditionals(path)
    return bool(file_chains) or any(COMPILER_MACRO.search(line) or LINE_DIRECTIVE.match(line) for line in lines)


def differences(gcc, clang):
    """[(path, line)] where the two preprocessors' outputs (kept_lines) differ, as the module says."""
    out = set()
    for path in sorted(gcc.keys() & clang.keys()):  # a file only one reads differs at its #include
        lines, file_chains = conditionals(path)
        views = [sorted(gcc[path]), sorted(clang[path])]

        def taken(view, first, last):
            i = bisect.bisect_right(view, first)
            return i < len(view) and view[i] < last
        both = {}  # (chain, group): kept by both, so what it holds is compared
        for index, (at, groups, parent) in enumerate(file_chains):
            if parent is not None and not both.get(parent):
                continue
            seen = [[taken(view, first, last) for view in views] for first, last in groups]
            both.update(((index, g), all(kept)) for g, kept in enumerate(seen))
            if any(kept[0] != kept[1] for kept in seen):
                out.add((path, at))
        for line in gcc[path].keys() & clang[path].keys():
            if gcc[path][line] != clang[path][line] and line <= len(lines) and COMPILER_MACRO.search(lines[line - 1]):
                out.add((path, line))
    return sorted(out)


class NotPreprocessed(Exception):
    """A preprocessor could not go through a unit clang-query read: nothing can be said of where the
    two compilers differ in it, so the unit counts as unread rather than as one where they do not."""


def preprocess(command, source, directory):
    """(the preprocessed unit, or None where the preprocessor failed; what it said then)."""
    code, out, err = run_watched(command + ['-E', '-dD', '-w', source], directory)
    return (out, '') if code == 0 else (None, f'exit {code}: {err.strip()[-500:]}')


def preprocessed(command, source, directory):
    return preprocess(command, source, directory)[0]


def unit_differences(gcc_command, clang_command, source, directory, ours, clang_output=None):
    """([[path, line]] of the unit where GCC and clang see different code in files `ours` accepts,
    [[path, line, name]] of the #line directives of ours naming a file that does not exist); raises
    NotPreprocessed, saying why, where either cannot preprocess it. clang_output is clang's
    preprocessed unit (preprocessed()) where the caller made it already."""
    outputs = []
    for command, given in ((gcc_command, None), (clang_command, clang_output)):
        output, why = (given, '') if given is not None else preprocess(command, source, directory)
        if output is None:
            raise NotPreprocessed(f'{command[0]} could not preprocess the unit ({why})')
        outputs.append(output)
    unplaced = set()
    gcc, clang = (kept_lines(output, directory, ours, unplaced) for output in outputs)
    return [list(d) for d in differences(gcc, clang)], [list(u) for u in sorted(unplaced)]
