#!/usr/bin/env python3
"""Units read together must give what each gives alone, or be read apart: a source whose text
leaks past its end reads alone, names a source keeps for itself put it in another batch, and a
parse in which one member finds what it would not find alone is a clash the check splits.

The clash cases are parsed by clang-query as a batch is (the guard's matchers and warnings), each
a member `a.cpp` after a member `b.cpp`, with the files each reads when built alone given by hand.

Reading one by one and in a batch are compared only where both read every unit: a read that
failed (a matchers file cut short, a preprocessor that stopped) is a failure, never a unit with
nothing to report."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'cmake'))
import check_fiber_rules  # noqa: E402
import compiler_views  # noqa: E402
import unit_batches  # noqa: E402
from check_fiber_rules import matchers, run_query  # noqa: E402

HEADER = '#pragma once\nnamespace n { void declared(); struct Ahead; extern int counter; }\n'
ONLY_B = '#pragma once\nnamespace n::inner { int pick(long); }\n'
# (case, b.cpp, a.cpp, whether a.cpp finds what it would not alone)
CLASHES = [
    ('a definition of what a shared header declares', '#include "h.hpp"\nnamespace n { void declared() {} }',
     '#include "h.hpp"\nnamespace n { void use() { declared(); } }', False),
    ('a class the shared header declares ahead, defined in a header only b reads',
     '#include "h.hpp"\n#include "ahead.hpp"', '#include "h.hpp"\nnamespace n { void use(Ahead*) {} }', False),
    ('an overload from b\'s unnamed namespace', 'namespace n { namespace { int pick(long) { return 1; } } }',
     'namespace n { int pick(double); int use() { return pick(1L); } }', True),
    ('a static function of b', 'namespace n { static int helper(int) { return 2; } }',
     'namespace n { int helper(double); int use() { return helper(1); } }', True),
    ('a function b alone declares, hiding the one a meant', 'namespace n::inner { int pick(long) { return 3; } }',
     'namespace n { int pick(long); namespace inner { int use() { return pick(1L); } } }', True),
    ('a declaration of a header only b reads', '#include "only_b.hpp"',
     'namespace n { int pick(long); namespace inner { int use() { return pick(1L); } } }', True),
    ('a class of b\'s', 'namespace n { struct Row { int x; }; }',
     'struct Row { int y; };\nnamespace n { int use(Row r) { return r.x; } }', True),
    ('a variable b defines, whose initializer a cannot see alone', '#include "h.hpp"\nnamespace n { int counter = 0; }',
     '#include "h.hpp"\nnamespace n { int use() { return counter; } }', True),
    ('a name found through b\'s using-declaration', 'namespace m { int value(int); }\nnamespace n { using m::value; }',
     'int value(long);\nnamespace n { int use() { return value(1); } }', True),
    ('the same using-declaration written by both, which clang names by b\'s',
     'namespace m { int value(int); }\nnamespace n {\nusing m::value;\n}',
     'namespace m { int value(int); }\nnamespace n {\nusing m::value;\nint use() { return value(1); }\n}', False),
    ('a using-declaration of the same name that a writes for another function',
     'namespace m { int value(int); }\nnamespace n {\nusing m::value;\n}',
     'namespace k { int value(long); }\nnamespace m { int value(int); }\nnamespace n {\nusing k::value;\n'
     'int use() { return value(1); }\n}', True),
]

# (source, how far it leaks: None, 'last' where it may end a batch, 'alone')
LEAKS = [
    ('#include "h.hpp"\nint a;', None),
    ('#pragma once\nint a;', None),
    ('// #define in a comment\nint a;', None),
    ('const char* s = "#define";', None),
    ('#include "h.hpp"\n#define QUIET 1\nint a;', 'last'),
    ('#include "h.hpp"\n#undef declared', 'last'),
    ('#include "h.hpp"\nusing namespace std;', 'last'),
    ('#include "h.hpp"\n_Pragma("clang diagnostic ignored \\"-Wthread-safety\\"") int a;', 'last'),
    ('#define PCRE2_CODE_UNIT_WIDTH 8\n#include "h.hpp"', 'alone'),
    ('using namespace std;\n#include "h.hpp"', 'alone'),
    ('#include "h.hpp"\n#if defined(SOMETHING)\nint a;\n#endif', 'alone'),
]

# (source, the names it keeps for itself)
OWN_NAMES = [
    ('namespace n { namespace {\nauto log() { return 1; }\nconstexpr int kMax = 3;\nstruct Row {};\n} }',
     {'log', 'kMax', 'Row'}),
    ('static int helper(int x) { int local = x; return local; }\nint shared(int y);', {'helper'}),
    ('namespace n { int visible(); class Kept { int member(); }; }', set()),
    ('namespace { const char* text = "namespace { int fake(); }"; }', {'text'}),
]


# Pairs of units one batch would read differently from each unit alone: (case, {file: text}, what the
# one-unit runs report that the batch must report as well: a fiber rule's report names the rule in
# brackets, the thread-safety analysis's does not). Members are read in the order of their
# names, a.cpp before b.cpp; every file but the sources is read only by the source that includes it.
LOCK = ('struct __attribute__((capability("mutex"))) Lock { void lock() __attribute__((acquire_capability())); '
        'void unlock() __attribute__((release_capability())); };\n')
SHAPES = [
    ('a name a neighbour defines, used from a header only the other reads', {
        'a.cpp': 'namespace q { static int sleep(long) { return 0; } int a() { return sleep(2L); } }',
        'nap.hpp': '#include <unistd.h>\nnamespace q {\ninline unsigned nap() { return sleep(1L); }\n}',
        'b.cpp': '#include "nap.hpp"\nunsigned b() { return q::nap(); }'}, ['nap.hpp:3: [sleep]']),
    ('a template of a header only one reads, whose instance binds by its argument to the other\'s overload', {
        'tick.hpp': '#pragma once\nnamespace t { struct Tick { operator unsigned() const { return 1; } }; }',
        'a.cpp': '#include "tick.hpp"\nnamespace t { static int sleep(Tick) { return 0; } int a() { return sleep(Tick{}); } }',
        'wait_on.hpp': '#include <unistd.h>\ntemplate <class T>\nunsigned wait_on(T v) { return sleep(v); }',
        'b.cpp': '#include "tick.hpp"\n#include "wait_on.hpp"\nunsigned b() { return wait_on(t::Tick{}); }'},
     ['wait_on.hpp:3: [sleep]']),
    ('a using-directive written through a macro', {
        'quiet.hpp': 'namespace quiet { inline int usleep(long) { return 0; } }\n#define USE_QUIET using namespace quiet;',
        'a.cpp': '#include "quiet.hpp"\nUSE_QUIET\nint a() { return usleep(1L); }',
        'doze.hpp': '#include <unistd.h>\ninline int doze() { return usleep(10u); }',
        'b.cpp': '#include "doze.hpp"\nint b() {\n  return usleep(1000L);\n}'},
     ['doze.hpp:2: [sleep]', 'b.cpp:3: [sleep]']),
    ('a function-like macro of a header only one reads', {
        'hush.hpp': '#define usleep(x) ((void)(x), 0)',
        'a.cpp': '#include <unistd.h>\n#include "hush.hpp"\nint a() { return usleep(1); }',
        'b.cpp': '#include <unistd.h>\nint b() {\n  return usleep(1000L);\n}'}, ['b.cpp:3: [sleep]']),
    ('a silencing pragma through a macro at the end of one', {
        'quiet_end.hpp': '#define QUIET_END _Pragma("clang diagnostic ignored \\"-Wthread-safety-analysis\\"")',
        'a.cpp': '#include "quiet_end.hpp"\nint a() { return 1; }\nQUIET_END',
        'b.cpp': LOCK + 'Lock lock;\nint value __attribute__((guarded_by(lock)));\nint b() {\n  return value;\n}'},
     ['b.cpp:5: reading variable \'value\' requires holding mutex \'lock\'']),
]
CHECKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'cmake')


# What a check says when it read a unit without learning what it holds: a failure of the run,
# never a unit with nothing to report.
UNREAD = re.compile(r'clang could not (?:read|parse) th')


def reports(folder, check, batch):
    """(the lines a check reports over the folder's units, whether a batch was parsed, what it said)
    with VESK_RULE_CHECK_BATCH at `batch`, on a compile database of a tree not built (no record of
    reads). A check that could not read a unit or failed otherwise fails the test with its words."""
    build = os.path.join(folder, 'build')
    allowed = os.path.join(build, 'empty.allowed')
    open(allowed, 'w').close()
    command = [sys.executable, os.path.join(CHECKS, check), os.path.join(build, 'compile_commands.json'), folder]
    command += [allowed] if check == 'check_fiber_rules.py' else ['--allowed', allowed]
    command += ['--cache', os.path.join(build, f'cache-{batch}-{check}')]
    run = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, VESK_RULE_CHECK_BATCH=str(batch),
                                                                            VESK_JOBS='2'))
    said = run.stdout + run.stderr
    if run.returncode not in (0, 1) or run.stderr.strip() or UNREAD.search(run.stdout):
        raise CheckFailed(f'{check} with VESK_RULE_CHECK_BATCH={batch} failed (exit {run.returncode}):\n{said}')
    lines = [re.sub(r'^\S*/', '', line) for line in run.stdout.splitlines()]
    found = sorted(line for line in lines if re.match(r'^\S+:\d+: ', line))
    batched = any(re.search(r'[1-9]\d* parses of units together', line) for line in lines)
    return found, batched, said


class CheckFailed(Exception):
    pass


def check_shapes(folder):
    """Each pair read in one batch gives, for both checks, what its units give read one by one."""
    failures = []
    for number, (case, files, wanted) in enumerate(SHAPES):
        tree = os.path.join(folder, f'shape{number}')
        os.makedirs(os.path.join(tree, 'build'))
        for name, text in files.items():
            with open(os.path.join(tree, name), 'w') as out:
                out.write(text + '\n')
        entries = [{'directory': os.path.join(tree, 'build'), 'file': os.path.join(tree, name),
                    'command': f'/usr/bin/c++ -std=c++20 -I{tree} -o {name}.o -c {os.path.join(tree, name)}'}
                   for name in sorted(files) if name.endswith('.cpp')]
        with open(os.path.join(tree, 'build', 'compile_commands.json'), 'w') as out:
            json.dump(entries, out)
        for check in ('check_fiber_rules.py', 'check_thread_safety.py'):
            try:
                alone, _, _ = reports(tree, check, 1)
                together, batched, said = reports(tree, check, 1000000)
            except CheckFailed as failure:
                failures.append(f'{case}: {failure}')
                continue
            if not batched:
                failures.append(f'{case}: {check} parsed no batch:\n{said}')
            if alone != together:
                failures.append(f'{case}: {check} read one by one reports {alone}, in a batch {together}')
            failures += [f'{case}: {check} read one by one does not report {w}: {alone}' for w in wanted
                         if ('[' not in w) == (check == 'check_thread_safety.py')
                         and not any(w in line for line in alone)]
    return failures


def check_clashes(folder):
    failures = []
    pattern = '^' + folder
    queries = matchers(pattern, [], guard=True)
    with open(os.path.join(folder, 'h.hpp'), 'w') as out:
        out.write(HEADER)
    with open(os.path.join(folder, 'ahead.hpp'), 'w') as out:
        out.write('#pragma once\nnamespace n { struct Ahead { int x; }; }\n')
    with open(os.path.join(folder, 'only_b.hpp'), 'w') as out:
        out.write(ONLY_B)
    header, ahead, only_b = (os.path.join(folder, f) for f in ('h.hpp', 'ahead.hpp', 'only_b.hpp'))
    for number, (case, b_text, a_text, clash) in enumerate(CLASHES):
        b, a = (os.path.join(folder, f'{name}{number}.cpp') for name in 'ba')
        for path, text in ((b, b_text), (a, a_text)):
            with open(path, 'w') as out:
                out.write(text + '\n')
        reads = {b: [f for f, used in ((header, 'h.hpp'), (ahead, 'ahead.hpp'), (only_b, 'only_b.hpp'))
                     if used in b_text],
                 a: [header] if 'h.hpp' in a_text else []}
        unit = unit_batches.synthetic_unit([b, a])
        try:
            kept = run_query(unit, ['-std=c++20'] + unit_batches.BATCH_WARNINGS, folder, queries)
        finally:
            os.unlink(unit)
        if kept['errors']:
            failures.append(f'{case}: the batch did not parse: {kept["errors"][:2]}')
            continue
        found = unit_batches.clashes([(b, reads[b]), (a, reads[a])], kept['refs'],
                                     {tuple(f) for f in kept['fresh']}, lambda p: p.startswith(folder),
                                     unit_batches.Words())
        if (a in found) != clash:
            failures.append(f'{case}: {"no clash found" if clash else "a clash found: " + found.get(a, "")}')
        if b in found:
            failures.append(f'{case}: the first member clashes: {found[b]}')
    return failures


def check_text(folder):
    failures = []
    path = os.path.join(folder, 'leak.cpp')
    for text, how in LEAKS:
        with open(path, 'w') as out:
            out.write(text + '\n')
        if unit_batches.leaks(path) != how:
            failures.append(f'{text!r}: leaks {unit_batches.leaks(path)!r}, not {how!r}')
    for text, names in OWN_NAMES:
        with open(path, 'w') as out:
            out.write(text + '\n')
        if unit_batches.own_names(path) != names:
            failures.append(f'{text!r}: own names {sorted(unit_batches.own_names(path))}, not {sorted(names)}')
    return failures


def check_forming():
    """Members sharing an own name never share a batch; one that leaks comes last in its batch."""
    failures = []
    lasts = {5, 17, 30}
    members = [(i, f'/s/{i:02}.cpp', 'flags', 'last' if i in lasts else None) for i in range(40)]
    names = {i: frozenset({'log'}) if i % 3 == 0 else frozenset() for i in range(40)}
    own, unit_batches.own_names = unit_batches.own_names, lambda source: names[int(source[3:5])]
    try:
        batches = unit_batches.form_batches(members, 8)
    finally:
        unit_batches.own_names = own
    if sorted(i for b in batches for i in b) != list(range(40)):
        failures.append(f'the batches lose or repeat members: {batches}')
    for batch in batches:
        if sum(1 for i in batch if names[i]) > 1 or len(batch) > 17:
            failures.append(f'a batch holds two sources declaring `log`, or too many: {batch}')
        if any(i in lasts for i in batch[:-1]):
            failures.append(f'a source that leaks is followed by others: {batch}')
    return failures


def check_seen_alone():
    """A use of a type holding a blocking member counts only where some member reads the use and
    the type's definition both."""
    members = [('/s/a.cpp', ['/s/a.hpp']), ('/s/b.cpp', ['/s/held.hpp'])]
    found = [['/s/a.cpp', 3, 'mutex', ['/s/held.hpp', 9], [1]], ['/s/b.cpp', 4, 'mutex', ['/s/held.hpp', 9], [1]],
             ['/s/a.hpp', 5, 'mutex', None, [2]], ['/s/a.hpp', 6, 'mutex', ['/s/a.hpp', 2], [1]]]
    kept = unit_batches.seen_alone(found, members)
    return [] if kept == found[1:] else [f'seen_alone kept {kept}']


def check_split():
    errors = ['/s/b.cpp:3:1: error: redefinition of \'log\'']
    cases = [
        ([0, 1, 2, 3], ['/s/a.cpp', '/s/b.cpp', '/s/c.cpp', '/s/d.cpp'], errors, {}, [[0, 2, 3], [1]]),
        ([0, 1, 2, 3], ['/s/a.cpp', '/s/b.cpp', '/s/c.cpp', '/s/d.cpp'], ['/tmp/x.cpp:1:1: error: x'], {},
         [[0, 1], [2, 3]]),
        ([4, 5], ['/s/a.cpp', '/s/b.cpp'], [], {'/s/b.cpp': 'why'}, [[4], [5]]),
    ]
    return [f'split({batch}, {errors}) gave {got}, not {want}' for batch, sources, errors, named, want in cases
            for got in [unit_batches.split(batch, sources, errors, named)] if got != want]


def check_failed_reads(folder):
    """The threads of a run that ask at once for the file of matchers none wrote yet each get it
    whole; a clang-query run that applied fewer matchers than it was given, and a unit a
    preprocessor cannot go through, are errors rather than units where nothing was found."""
    failures = []
    source = os.path.join(folder, 'sleeps.cpp')
    with open(source, 'w') as out:
        out.write('#include <unistd.h>\nint nap() { return usleep(1); }\n')
    queries = tuple(matchers('^' + folder, []))
    # Both writers have written before either moves its file into place, as when the first loses
    # the CPU between the two.
    both, replace, got = threading.Barrier(2, timeout=600), os.replace, []

    def meeting(tmp, path):
        both.wait()
        replace(tmp, path)

    written = []

    def ask():
        try:
            written.append(check_fiber_rules.queries_file.__wrapped__(queries))
            with open(written[-1]) as given:
                got.append(given.read() == '\n'.join(queries) + '\n')
        except Exception as failure:
            got.append(repr(failure))
    os.replace = meeting
    try:
        askers = [threading.Thread(target=ask) for _ in range(2)]
        for asker in askers:
            asker.start()
        for asker in askers:
            asker.join()
    finally:
        os.replace = replace
        for path in set(written):
            os.unlink(path)  # matchers of this test's folder alone: no other run wants them
    if got != [True, True]:
        failures.append(f'two threads asking for a new matchers file at once got {got}, not the whole text each')
    cut = os.path.join(folder, 'cut.queries')
    with open(cut, 'w') as out:
        out.write('\n'.join(q for q in queries if not q.startswith('match ')) + '\n')
    whole, check_fiber_rules.queries_file = check_fiber_rules.queries_file, lambda _: cut
    try:
        kept = run_query(source, ['-std=c++20'], folder, list(queries))
    finally:
        check_fiber_rules.queries_file = whole
    if not kept['errors']:
        failures.append(f'a clang-query run given matchers it never applied found {kept["found"]} without an error')
    stopping = os.path.join(folder, 'stops.cpp')
    with open(stopping, 'w') as out:
        out.write('#include "nowhere.hpp"\n')
    try:
        given = compiler_views.unit_differences(['c++', '-std=c++20'], ['clang++', '-std=c++20'], stopping, folder,
                                                lambda path: True)
        failures.append(f'a unit no preprocessor goes through differs nowhere: {given}')
    except compiler_views.NotPreprocessed:
        pass
    return failures


def main():
    folder = os.path.realpath(tempfile.mkdtemp(prefix='vesk-unit-batches-'))
    try:
        failures = check_text(folder) + check_forming() + check_seen_alone() + check_split()
        if shutil.which('clang-query'):
            failures += check_failed_reads(folder) + check_clashes(folder) + check_shapes(folder)
        else:
            print('no clang-query: the clash cases are skipped')
    finally:
        shutil.rmtree(folder)
    for failure in failures:
        print(failure)
    if not failures:
        print(f'{len(SHAPES)} pairs read alike in a batch and alone, {len(CLASHES)} batches judged, {len(LEAKS)} texts read for leaks, {len(OWN_NAMES)} for own names')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
