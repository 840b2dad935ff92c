#!/usr/bin/env python3
"""Fails when code that may run on a fiber uses what blocks or pins a thread.

usage: check_fiber_rules.py COMPILE_DB ROOT ALLOWED [--expect] [SOURCE...]

Reads the code as the compiler sees it (clang-query over the compile database
COMPILE_DB), so an alias, a `using namespace`, a macro or a POSIX spelling
hides nothing. Rules, by the types and functions they resolve to:

  mutex               std::mutex and its kin, pthread mutexes, read-write and spin locks
  condition_variable  std::condition_variable(_any), pthread_cond_*
  semaphore           std::counting_semaphore/binary_semaphore, std::latch, std::barrier, sem_*, pthread barriers
  sleep               std::this_thread::sleep_for/sleep_until, sleep, usleep, nanosleep, clock_nanosleep
  thread_local        a variable of thread storage: a fiber may resume on another carrier

Code on a fiber locks with host/runtime/mutex.hpp (ThreadMutex/SharedThreadMutex for
brief state, FiberMutex across waits), waits with host/runtime's Condition and
futures, and sleeps with host::runtime::sleep_for. A place that cannot run on
a fiber is listed in ALLOWED with its reason. Only files below ROOT are
reported. The SOURCEs are checked (default: every file of COMPILE_DB below
ROOT); a SOURCE missing from COMPILE_DB borrows the flags of the first entry,
with ROOT as an include folder. With --expect, every line that ends in
`// expect: RULE` must be reported with that rule and nothing else may be.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

from compile_database import compiler_arguments

MUTEXES = ('cxxRecordDecl(anyOf(hasAnyName("::std::mutex","::std::recursive_mutex","::std::timed_mutex",'
           '"::std::recursive_timed_mutex","::std::shared_mutex","::std::shared_timed_mutex"),'
           'has(fieldDecl(hasType(recordDecl(hasAnyName("__pthread_mutex_s","__pthread_rwlock_arch_t")))))))')
CONDITIONS = ('cxxRecordDecl(anyOf(hasAnyName("::std::condition_variable","::std::condition_variable_any"),'
              'has(fieldDecl(hasType(recordDecl(hasName("__pthread_cond_s")))))))')
SEMAPHORES = 'cxxRecordDecl(hasAnyName("::std::counting_semaphore","::std::latch","::std::barrier"))'
SLEEPS = ('functionDecl(hasAnyName("::std::this_thread::sleep_for","::std::this_thread::sleep_until",'
          '"::sleep","::usleep","::nanosleep","::clock_nanosleep","::thrd_sleep"))')
POSIX = {
    'mutex': r'^::pthread_(mutex|rwlock|spin)_',
    'condition_variable': r'^::pthread_cond_',
    'semaphore': r'^::(sem_(wait|timedwait|clockwait|trywait|post|init|open)|pthread_barrier_)',
}
MINE = 'unless(isExpansionInSystemHeader())'


def matchers():
    """clang-query commands; each match binds the name of the rule it breaks."""
    out = ['set bind-root false', 'set output diag']
    for rule, record in (('mutex', MUTEXES), ('condition_variable', CONDITIONS), ('semaphore', SEMAPHORES)):
        # The type, however it is spelled, wherever it is written: a declaration,
        # a template argument (a guard, a smart pointer), a cast.
        out.append(f'match typeLoc(loc(qualType(hasCanonicalType(hasDeclaration({record})))),{MINE}).bind("{rule}")')
        # A use of one obtained from elsewhere (a reference handed out by allowed code).
        out.append(f'match callExpr(callee(cxxMethodDecl(ofClass({record}))),{MINE}).bind("{rule}")')
        out.append(f'match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(classTemplateSpecializationDecl('
                   f'hasAnyTemplateArgument(refersToType(hasCanonicalType(hasDeclaration({record})))))))),{MINE})'
                   f'.bind("{rule}")')
    for rule, pattern in POSIX.items():
        out.append(f'match declRefExpr(to(functionDecl(matchesName("{pattern}"))),{MINE}).bind("{rule}")')
    out.append(f'match typeLoc(loc(typedefType(hasDeclaration(typedefNameDecl(hasName("::sem_t"))))),{MINE})'
               '.bind("semaphore")')
    out.append(f'match declRefExpr(to({SLEEPS}),{MINE}).bind("sleep")')
    out.append(f'match varDecl(hasThreadStorageDuration(),{MINE}).bind("thread_local")')
    return out


ADVICE = {
    'mutex': 'a standard or POSIX lock blocks the carrier and is invisible to the fiber switch check; '
             'use host/runtime/mutex.hpp (ThreadMutex, SharedThreadMutex, or FiberMutex across waits)',
    'condition_variable': 'a standard or POSIX condition variable blocks the carrier; use host::runtime::Condition',
    'semaphore': 'a standard or POSIX semaphore, latch or barrier blocks the carrier; '
                 'wait with host/runtime (Condition, futures)',
    'sleep': 'a thread sleep blocks the carrier; use host::runtime::sleep_for',
    'thread_local': 'a fiber may resume on another carrier, so thread storage is not the fiber\'s; '
                    'keep the state in the request or the fiber',
}
BINDS = re.compile(r'^(.*?):(\d+):\d+: note: "([a-z_]+)" binds here$', re.M)


def load_allowed(path):
    """[(place, rules or None for all)]; a place is a file or a folder ending in "/"."""
    allowed = []
    for number, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        fields = line.split(None, 2)
        if len(fields) < 3 or not fields[2].strip():
            sys.exit(f'{path}:{number}: an exception needs a place, its rules and its reason')
        rules = None if fields[1] == '*' else set(fields[1].split(','))
        unknown = (rules or set()) - set(ADVICE)
        if unknown:
            sys.exit(f'{path}:{number}: unknown rule {", ".join(sorted(unknown))}')
        allowed.append((fields[0], rules))
    return allowed


def is_allowed(rel, rule, allowed):
    return any((rel == place or (place.endswith('/') and rel.startswith(place))) and (rules is None or rule in rules)
               for place, rules in allowed)


def command_for(entry, source, root):
    out = compiler_arguments(entry)[1:]
    if source != entry['file']:
        out.append('-I' + root)
    return out


def check(source, flags, directory, queries):
    # -w: the build's GCC warning options mean nothing to clang; only errors matter here.
    # GCC has sized deallocation on by default, clang only when asked.
    run = subprocess.run(['clang-query'] + [a for q in queries for a in ('-c', q)] +
                         [source, '--', '-w', '-fsized-deallocation'] + flags,
                         cwd=directory, capture_output=True, text=True)
    errors = [line for line in run.stderr.splitlines() if ': error: ' in line or 'fatal error' in line]
    if run.returncode != 0 and not errors:
        errors = [f'{source}: clang-query failed: {run.stderr.strip()[:500]}']
    found = set()
    for path, line, rule in BINDS.findall(run.stdout):
        found.add((os.path.realpath(os.path.join(directory, path)), int(line), rule))
    return found, errors


def main():
    args = [a for a in sys.argv[1:] if a != '--expect']
    expect = '--expect' in sys.argv[1:]
    database, root, allowed_file = args[0], os.path.realpath(args[1]), args[2]
    allowed = load_allowed(allowed_file)
    entries = json.load(open(database))
    by_file = {os.path.realpath(e['file']): e for e in entries}
    sources = [os.path.realpath(s) for s in args[3:]] or sorted(f for f in by_file if f.startswith(root + os.sep))
    queries = matchers()
    jobs = int(os.environ.get('VESK_JOBS') or len(os.sched_getaffinity(0)))
    faults, errors = set(), []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        work = []
        for source in sources:
            entry = by_file.get(source, entries[0])
            work.append(pool.submit(check, source, command_for(entry, source, root), entry['directory'], queries))
        for done in work:
            found, failed = done.result()
            errors += failed
            for path, line, rule in found:
                if not path.startswith(root + os.sep):
                    continue
                rel = os.path.relpath(path, root)
                if not is_allowed(rel, rule, allowed):
                    faults.add((rel, line, rule))
    shown = os.path.relpath(root, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    if errors:
        print('clang could not read every source, so the check cannot vouch for them:')
        print('\n'.join(errors[:50]))
        return 1
    if expect:
        return compare_expected(root, sources, faults)
    for rel, line, rule in sorted(faults):
        print(f'{shown}/{rel}:{line}: [{rule}] {ADVICE[rule]}')
    if faults:
        print(f'\nWhere the code cannot run on a fiber, list the place in {allowed_file} '
              'with the rule and the reason it is safe there.')
    return 1 if faults else 0


EXPECT = re.compile(r'//\s*expect:\s*([a-z_, ]+)$')


def compare_expected(root, sources, faults):
    """Every `// expect: RULE` line of the files below ROOT reported, and nothing else."""
    wanted = set()
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            for number, line in enumerate(open(path), 1):
                found = EXPECT.search(line.rstrip())
                for rule in (found.group(1).replace(' ', '').split(',') if found else []):
                    wanted.add((os.path.relpath(path, root), number, rule))
    missed, extra = wanted - faults, faults - wanted
    for rel, line, rule in sorted(missed):
        print(f'not reported: {rel}:{line}: [{rule}]')
    for rel, line, rule in sorted(extra):
        print(f'reported without an expect mark: {rel}:{line}: [{rule}]')
    if not wanted:
        print('no `// expect:` marks found')
        return 1
    return 1 if missed or extra else 0


if __name__ == '__main__':
    sys.exit(main())
