"""The translation units of a build as the build itself knows them, for the checks that read code.

A unit is one entry of the compile database: its source, its compiler and flags, the object it
writes, and (from ninja's record of the compiler's dependency files) every file it read. A unit's
key hashes its flags and the content of every one of those files, so a check can keep what it
found per unit and read a unit again only when something it reads has changed; a second key
hashes the code text of the files the check calls its own instead (comments blanked), so an edit
of their comments alone finds what was kept under it.
"""

import concurrent.futures
import functools
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

from code_text import code_text


# The checkout the checks belong to, for showing paths relative to it.
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


@functools.lru_cache(maxsize=None)
def real(path):
    """os.path.realpath, once per path: the checks resolve the same headers hundreds of thousands of times."""
    return os.path.realpath(path)


def split_command(command):
    # CMake quotes only what needs it; most commands split on blanks alone, far faster than shlex.
    return command.split() if not any(c in command for c in '"\'\\') else shlex.split(command)


def expand_response_files(args, directory, depth=0):
    """The arguments with each `@FILE` replaced by the arguments FILE holds (relative to
    `directory`, split as GCC and clang split them, nested ones too), and [FILE] of those that
    could not be read: a compiler reads the flags there, so a check must too."""
    out, missing = [], []
    for arg in args:
        if not arg.startswith('@') or len(arg) == 1:
            out.append(arg)
            continue
        path = os.path.join(directory, arg[1:])
        try:
            text = open(path, errors='replace').read()
        except OSError:
            missing.append(arg[1:])
            continue
        if depth >= 8:
            missing.append(arg[1:] + ' (response files nested too deep)')
            continue
        try:
            inner = shlex.split(text)
        except ValueError:
            missing.append(arg[1:] + ' (unbalanced quotes)')
            continue
        more, lost = expand_response_files(inner, directory, depth + 1)
        out += more
        missing += lost
    return out, missing


class Unit:
    def __init__(self, entry):
        self.entry = entry
        self.source = real(entry['file'])
        self.directory = entry['directory']
        args = entry['arguments'] if 'arguments' in entry else split_command(entry['command'])
        # Flags in a response file are flags like any other; one that is gone leaves the unit unread.
        args, self.missing_response_files = expand_response_files(args, self.directory)
        # The compiler and its flags, without the source it compiles or the object it writes.
        self.object = None
        self.arguments = [args[0]]
        skip = False
        for arg, value in zip(args[1:], args[2:] + [None]):
            if skip:
                skip = False
            elif arg == '-o':
                self.object = os.path.normpath(os.path.join(self.directory, value)) if value else None
                skip = True
            elif arg != '-c' and arg != entry['file'] and os.path.join(self.directory, arg) != entry['file']:
                self.arguments.append(arg)
        self.depends = None  # [absolute path] the compiler read, when the build recorded them


def load_units(database):
    """The units of the compile database; exits saying why when there is none to read."""
    try:
        entries = json.load(open(database))
    except (OSError, ValueError) as failure:
        raise SystemExit(f'{database}: no compile database to read ({failure}); build the tree first (./dev build)')
    if not entries:
        raise SystemExit(f'{database}: the compile database names no unit; build the tree first (./dev build)')
    return [Unit(e) for e in entries]


def record_dependencies(units, build_dir):
    """Fills Unit.depends from ninja's dependency log (the compiler's .d files, as ninja keeps them)."""
    if not os.path.exists(os.path.join(build_dir, '.ninja_deps')):
        return
    try:
        run = subprocess.run(['ninja', '-C', build_dir, '-t', 'deps'], capture_output=True, text=True)
    except OSError:
        return  # no ninja: the units' reads are unknown, so nothing is kept by them
    if run.returncode != 0:
        return
    by_object = {u.object: u for u in units if u.object}
    current = None
    for line in run.stdout.splitlines():
        if not line:
            continue
        if not line.startswith(' '):
            target, _, state = line.partition(':')
            obj = os.path.normpath(os.path.join(build_dir, target))
            # A stale record (the source changed since the object was built) says nothing.
            current = by_object.get(obj) if 'STALE' not in state else None
            if current is not None:
                current.depends = []
        elif current is not None:
            current.depends.append(real(os.path.join(build_dir, line.strip())))


def scan_dependencies(units, workers):
    """Fills Unit.depends, where the build has recorded none (a tree configured but not built yet,
    or a record gone stale), with what the build's compiler reads for the unit: its preprocessor
    alone (-M), a small share of a parse. A unit it cannot preprocess keeps None."""
    pending = [u for u in units if u.depends is None and not u.missing_response_files]

    def scan(unit):
        code, out, _ = run_watched(unit.arguments + ['-M', '-MT', 'unit', unit.source], unit.directory)
        if code != 0:
            return
        listed = out.replace('\\\n', ' ').partition(':')[2]
        # Make's rule: blanks separate the files, a blank in a name is escaped.
        names = [n.replace('\\ ', ' ') for n in re.findall(r'(?:\\ |\S)+', listed)]
        unit.depends = [p for p in (real(os.path.join(unit.directory, n)) for n in names) if p != unit.source]
    with concurrent.futures.ThreadPoolExecutor(max(1, workers)) as pool:
        list(pool.map(scan, pending))
    return len(pending)


class ContentHashes:
    """Content hashes of files, remembered across runs by (size, mtime) so an unchanged tree is not
    re-read: of each file's bytes, and on demand of its code text (code_text.py: its comments blanked)."""

    def __init__(self, path):
        self.path = path
        try:
            self.known = json.load(open(path))
        except (OSError, ValueError):
            self.known = {}
        self.changed = False

    def _entry(self, path):
        try:
            st = os.stat(path)
        except OSError:
            return None
        stamp = f'{st.st_size}:{st.st_mtime_ns}'
        seen = self.known.get(path)
        if seen and seen[0] == stamp:
            return seen
        seen = [stamp, hashlib.sha256(open(path, 'rb').read()).hexdigest()]
        self.known[path] = seen
        self.changed = True
        return seen

    def of(self, path):
        seen = self._entry(path)
        return seen[1] if seen else 'missing'

    def code_of(self, path):
        seen = self._entry(path)
        if seen is None:
            return 'missing'
        if len(seen) < 3:
            # One character a byte: a comment blanked space for space keeps the
            # byte columns clang gives each declaration, which the units'
            # stored call edges are joined by.
            text = open(path, 'rb').read().decode('latin-1')
            seen.append(hashlib.sha256(code_text(text).encode('latin-1')).hexdigest())
            self.changed = True
        return seen[2]

    def save(self):
        if self.changed:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            tmp = f'{self.path}.{os.getpid()}'
            json.dump(self.known, open(tmp, 'w'))
            os.replace(tmp, self.path)


def unit_key(unit, salt, hashes, extra=(), code_of=None):
    """A key that changes with the unit's flags or any file it reads, or None when its reads are unknown.
    Given code_of (a test on a path), the files it holds are hashed by their code text instead, so a
    comment edit in one of them leaves the key as it was."""
    if unit.depends is None:
        return None
    h = hashlib.sha256(salt.encode() + (b'\0code' if code_of else b''))
    for part in list(unit.arguments) + list(extra):
        h.update(part.encode() + b'\0')
    for path in [unit.source] + unit.depends:
        digest = hashes.code_of(path) if code_of and code_of(path) else hashes.of(path)
        h.update(path.encode() + b'\0' + digest.encode() + b'\0')
    return h.hexdigest()


class ResultCache:
    """One small file per key below `folder`: what a check found in a unit."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def get(self, key):
        if key is None:
            return None
        try:
            return json.load(open(os.path.join(self.folder, key[:2], key)))
        except (OSError, ValueError):
            return None

    def put(self, key, value):
        if key is None:
            return
        folder = os.path.join(self.folder, key[:2])
        os.makedirs(folder, exist_ok=True)
        tmp = os.path.join(folder, f'.{key}.{os.getpid()}.{id(value)}')
        json.dump(value, open(tmp, 'w'))
        os.replace(tmp, os.path.join(folder, key))


def forced_names(arguments):
    """[(header as named, spelling)] of every header a command line forces in: `-include X`,
    `-includeX`, `--include X`, `--include=X`, `-imacros X`, `-Wp,-include,X` and
    `-Xpreprocessor -include -Xpreprocessor X`."""
    found, i = [], 0
    while i < len(arguments):
        arg = arguments[i]
        following = arguments[i + 1] if i + 1 < len(arguments) else ''
        if arg in ('-include', '-imacros', '--include', '--imacros'):
            found.append((following, arg))
            i += 2
            continue
        if arg == '-Xpreprocessor' and following in ('-include', '-imacros') and i + 3 < len(arguments):
            found.append((arguments[i + 3], '-Xpreprocessor'))
            i += 4
            continue
        wp = re.match(r'^-Wp,(-include|-imacros|--include|--imacros)[,=](.+)$', arg)
        spelled = re.match(r'^(--include=|--imacros=|-imacros|-include)(.+)$', arg)
        if wp:
            found.append((wp.group(2), '-Wp'))
        elif spelled and not arg.startswith('-include-pch'):
            found.append((spelled.group(2), spelled.group(1).rstrip('=')))
        i += 1
    return found


def process_cpu_seconds(pid):
    """CPU-seconds a process and every process below it have used so far, or None when gone."""
    total, pending, seen = 0.0, [pid], set()
    tick = os.sysconf('SC_CLK_TCK')
    while pending:
        current = pending.pop()
        if current in seen:
            continue
        seen.add(current)
        try:
            stat = open(f'/proc/{current}/stat').read()
            fields = stat[stat.rindex(')') + 2:].split()
            total += (int(fields[11]) + int(fields[12])) / tick
            for task in os.listdir(f'/proc/{current}/task'):
                pending += [int(c) for c in open(f'/proc/{current}/task/{task}/children').read().split()]
        except (OSError, ValueError, IndexError):
            if current == pid:
                return None
    return total


# How long a compiler run may use no CPU at all before it counts as stuck (waiting on a FIFO it
# includes, say): a run that is merely slow on a busy machine still gets some CPU every minute.
STALL_SECONDS = float(os.environ.get('VESK_RULE_CHECK_STALL_SECONDS') or 600)


def run_watched(command, cwd, env=None, stall=None):
    """(returncode, stdout, stderr) of `command`, killed and answered with returncode None when it
    used no CPU for `stall` seconds (STALL_SECONDS): a run is judged by its own progress, never
    by the time the machine's load makes it take. A run stopped so, or ended by a signal, is run
    once more before that counts: a machine short of memory can hold a run still, or kill it,
    though its unit reads well (a unit that never reads, on a FIFO say, stalls again)."""
    code, out, err = run_watched_once(command, cwd, env, stall)
    if code is None or code < 0:
        code, out, err = run_watched_once(command, cwd, env, stall)
    return code, out, err


def run_watched_once(command, cwd, env, stall):
    stall = STALL_SECONDS if stall is None else stall
    proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True, errors='replace')
    last_cpu, last_change = -1.0, time.monotonic()
    while True:
        try:
            out, err = proc.communicate(timeout=min(5.0, stall))
            return proc.returncode, out, err
        except subprocess.TimeoutExpired:
            cpu = process_cpu_seconds(proc.pid)
            now = time.monotonic()
            if cpu is None or cpu > last_cpu:
                last_cpu, last_change = (cpu if cpu is not None else last_cpu), now
            elif now - last_change >= stall:
                proc.kill()
                out, err = proc.communicate()
                return None, out, err + f'\n{command[0]} used no CPU for {stall:.0f} s and was stopped'


def jobs():
    return int(os.environ.get('VESK_JOBS') or len(os.sched_getaffinity(0)))


def option(args, name):
    """Takes `name VALUE` out of `args` and answers VALUE (None when absent)."""
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return None


def flag(args, name):
    """Takes `name` out of `args` and answers whether it was there."""
    present = name in args
    args[:] = [a for a in args if a != name]
    return present


def relative_to(path, bases):
    """`path` below the first of `bases` that holds it, or None."""
    for base in bases:
        if path.startswith(base + os.sep):
            return os.path.relpath(path, base)
    return None


def marked_lines(folders, pattern):
    """(path, line number, match) of every line below `folders` that `pattern` finds, the files
    beside a build tree's CMakeCache.txt left out."""
    for top in folders:
        for folder, _, names in os.walk(top):
            if os.path.exists(os.path.join(folder, 'CMakeCache.txt')):
                continue
            for name in names:
                path = os.path.join(folder, name)
                if not os.path.isfile(path):
                    continue  # a FIFO would never be read to its end; a link to nothing holds no marks
                try:
                    lines = open(path, errors='replace').read().split('\n')
                except OSError:
                    continue  # a link to nothing holds no marks
                for number, line in enumerate(lines, 1):
                    found = pattern.search(line.rstrip())
                    if found:
                        yield path, number, found


def listed_entries(path, needs):
    """(line number, [first, second, reason]) of each entry of an allowed list at `path`, skipping blank
    lines and comments; exits naming the line, with what an entry `needs`, where one has no reason."""
    for number, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        fields = line.split(None, 2)
        if len(fields) < 3 or not fields[2].strip():
            sys.exit(f'{path}:{number}: an entry needs {needs}')
        yield number, fields

