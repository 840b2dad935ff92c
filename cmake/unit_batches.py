"""Units read together: one clang parse for several units of the same flags.

Much of a unit's parse, and of the matchers' walks, goes to the headers it shares with every other
unit (the standard library, Boost, our own). A synthetic unit that #includes several sources by
their absolute paths parses those headers once for all of them, and clang still places every
match and every report in the source it sits in, so what a batch gives is what its members give.

It is what they give only while no member changes what another means. So:
- a source whose text leaks past its end (a directive other than #include, a `_Pragma`, a `using
  namespace` directive) ends a batch where all that leaks comes after its last #include, and is
  read alone otherwise: a macro, a pragma or a directive of one member would reach the members
  after it without any reference the parse could show;
- sources that declare the same name for themselves (own_names) go into different batches;
- each member is read between a push and a pop of clang's diagnostic state, so a pragma that
  silences a warning, however it is written, ends with the member that wrote it;
- before each member the batch tests every macro that code of ours the member reads spells and
  that a file read before it, but not by it, #defines (or #undefs where the member's own header is
  not read again): alone the member starts with none of them, so one found set otherwise
  (macro_sentinels) may change its code, and the batch clashes;
- the batch's parse also lists every reference from code of ours, in a source, a header or a
  template's instance, to a declaration of ours or to a library's function or variable (and every
  name found through a using-declaration), and every using-directive of ours at namespace scope,
  however written. A reference in a header is every member's that reads the header (alone, each
  parses it in its own context), unless one of them reads what it found too (a template's instance
  names what its member gave it); one that lands outside what the member reads when built alone
  (another member's source, or a header only another member reads) means it found something it
  would not have found alone, and the batch clashes, as it does for a member after a
  using-directive of a file it does not read. Only a function's definition, or a class's, found by
  a name a header of ours the member reads spells is taken for what that header declares (clang
  names a function by its latest declaration and a class by its definition), unless clang's
  missing-declaration warnings say the source made the function up;
- a use of a type that holds a blocking member counts only where a member reads both the use and
  the type's definition (seen_alone): alone, a unit that declares the type ahead cannot see it;
- a batch clang cannot parse, or that clashes, is split: the members the errors or the clash name
  go apart from the rest, or else it is halved, down to units read alone, which are reported
  exactly as before. How a batch was split is kept, so a later run goes straight to its parts.
What each member reads is the build's record of it (ninja's), or where the tree is not built yet,
what its compiler's preprocessor lists (build_units.scan_dependencies).

VESK_RULE_CHECK_BATCH sets how many units a batch aims at (1 reads every unit alone).
"""

import hashlib
import os
import re
import tempfile

from code_text import code_text, directive_text

# Chosen by measurement over this tree's units (README: the rule checks' first run).
DEFAULT_BATCH = 16


def batch_size():
    return max(1, int(os.environ.get('VESK_RULE_CHECK_BATCH') or DEFAULT_BATCH))


# The sources a batch may hold, by how their names end (the guard's matchers name them so).
SOURCE_SUFFIX = r'\.(cpp|cc|cxx)$'
# A directive that is not an #include (or `#pragma once`): what it does reaches past the file's end.
LEAKING_DIRECTIVE = re.compile(r'^[ \t]*(?:#|%:)[ \t]*(?!include\b|include_next\b|pragma[ \t]+once\b)(\w+)', re.M)
LEAKING_CODE = re.compile(r'\b_Pragma\b|\busing[ \t\n]+namespace\b')
INCLUDE = re.compile(r'^[ \t]*(?:#|%:)[ \t]*include(?:_next)?\b', re.M)
CONDITIONAL = frozenset({'if', 'ifdef', 'ifndef', 'elif', 'elifdef', 'elifndef', 'else', 'endif'})


def leaks(source):
    """How far the source's text reaches past its end: None where not at all; 'last' where all that
    does (a using-directive, a macro or pragma for its own code) comes after its last #include, so
    it changes only what follows it and the source may end a batch; 'alone' where the source must
    be parsed in a unit of its own: it is no source a batch holds, a conditional in it may read a
    macro only another member's headers define, or what it sets reaches the headers it includes."""
    if not re.search(SOURCE_SUFFIX, source):
        return 'alone'
    try:
        text, _ = directive_text(code_text(open(source, errors='replace').read()))
    except OSError:
        return 'alone'
    found = [(m.start(), m.group(1)) for m in LEAKING_DIRECTIVE.finditer(text)]
    found += [(m.start(), '') for m in LEAKING_CODE.finditer(text)]
    if not found:
        return None
    last_include = max((m.start() for m in INCLUDE.finditer(text)), default=-1)
    if any(word in CONDITIONAL or at < last_include for at, word in found):
        return 'alone'
    return 'last'


# What a source declares for itself alone: the names it declares in an unnamed namespace or as
# static at namespace scope. Two members declaring the same one would fail to parse together (a
# logger `log()` per source, say), so they go into different batches from the start. A name this
# light reading misses is found by the parse, which only costs a split.
_SCAN = re.compile(r'''
    (?P<string>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<anonymous>\bnamespace\s*\{)
  | (?P<named>\bnamespace\s+[\w:]+\s*\{|\bextern\s*"C(?:\+\+)?"\s*\{)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>[{}()\[\];=<>*&,:])
''', re.S | re.X)
# What may stand before a declared name: a type's last word, the close of a template's arguments,
# a pointer or a reference.
_DECLARES_AFTER = re.compile(r'^(?:[A-Za-z_]\w*|[>*&])$')
_NOT_A_NAME = frozenset({'const', 'constexpr', 'constinit', 'inline', 'static', 'noexcept', 'override', 'final',
                         'return', 'operator', 'volatile', 'mutable', 'explicit', 'typename', 'template', 'auto',
                         'void', 'int', 'bool', 'char', 'long', 'unsigned', 'double', 'float', 'short', 'signed',
                         'struct', 'class', 'enum', 'union', 'using', 'namespace', 'extern', 'thread_local'})


def own_names(source):
    """The names a source declares in an unnamed namespace or as static at namespace scope."""
    try:
        text = code_text(open(source, errors='replace').read())
    except OSError:
        return frozenset()
    scopes, parens, names = [], 0, set()
    statement_static, previous, pending = False, '', None
    for found in _SCAN.finditer(text):
        kind, token = found.lastgroup, found.group(0)
        if kind in ('string', 'delim'):
            previous, pending = '"', None
            continue
        at_namespace = parens == 0 and 'block' not in scopes
        if pending is not None:
            # An identifier is a declared name when what follows makes it a declarator.
            if token in ('(', '=', '{', ';', '[') and (scopes[-1:] == ['anonymous'] or statement_static):
                names.add(pending)
            pending = None
        if kind in ('anonymous', 'named'):
            scopes.append(kind)
        elif kind == 'ident':
            if token == 'static' and at_namespace:
                statement_static = True
            elif at_namespace and token not in _NOT_A_NAME and _DECLARES_AFTER.match(previous or '-'):
                pending = token
        elif token == '(':
            parens += 1
        elif token == ')':
            parens = max(0, parens - 1)
        elif token == '{':
            scopes.append('block')
        elif token == '}':
            if scopes:
                scopes.pop()
            if 'block' not in scopes:
                statement_static = False
        elif token == ';' and at_namespace:
            statement_static = False
        previous = token
    return frozenset(names)


def _cut_here(source, size):
    """Whether a batch ends after `source`: decided by the source's name alone, so adding or removing
    a unit changes only the batch it falls in, and a later run finds the other batches as kept."""
    return int(hashlib.sha256(source.encode()).hexdigest()[:8], 16) % size == 0


def form_batches(members, size):
    """[[index]] of the members ((index, source, group, leaks)), those of one group (the same
    compiler, flags and folder) together in the order of their sources, cut where _cut_here says
    and at twice `size` at most. A member declaring a name of its own (own_names) that one already
    in the batch declares waits for the next batch that has none of its names; one that may only
    end a batch (leaks: 'last') ends one, or else is read alone."""
    groups = {}
    for index, source, group, leaking in sorted(members, key=lambda m: m[1]):
        groups.setdefault(group, []).append((index, source, own_names(source), leaking == 'last'))
    batches = []
    for group in groups.values():
        lasts = [item for item in group if item[3]]
        current, taken, waiting = [], set(), []

        def take(item):
            current.append(item[0])
            taken.update(item[2])

        def close():
            nonlocal current, taken, waiting
            last = next((item for item in lasts if not item[2] & taken), None) if current else None
            if last is not None:
                lasts.remove(last)
                take(last)
            batches.append(current)
            current, taken = [], set()
            # Those waiting start the next batch, as far as they keep apart among themselves.
            still = []
            for item in waiting:
                (still.append if item[2] & taken else take)(item)
            waiting = still
        for item in group:
            if item[3]:
                continue
            if item[2] & taken:
                waiting.append(item)
                continue
            take(item)
            if len(current) >= 2 * size or _cut_here(item[1], size):
                close()
        while current or waiting:
            close()
        batches += [[item[0]] for item in lasts]
    return batches


def synthetic_unit(sources, sentinels=None):
    """The path of a new source that #includes `sources` in order (the caller removes it). Each is
    read between a push and a pop of clang's diagnostic state, so a pragma one writes (however it
    is written: a macro may expand to `_Pragma`) silences nothing of the members after it; before
    each, `sentinels` ({position: [(name, whether defined is the difference)]}) test the macros it
    could find defined otherwise than alone (macro_sentinels), each answering with a SENTINEL."""
    sentinels = sentinels or {}
    lines = []
    for position, source in enumerate(sources):
        for name, defined in sentinels.get(position, ()):
            lines += [f'#if{"" if defined else "n"}def {name}', f'#pragma message("{SENTINEL_WORD} {position} {name}")',
                      '#endif']
        lines += ['#pragma clang diagnostic push', f'#include "{source}"', '#pragma clang diagnostic pop']
    handle, path = tempfile.mkstemp(prefix='vesk-rule-batch-', suffix='.cpp')
    with os.fdopen(handle, 'w') as out:
        out.write('\n'.join(lines) + '\n')
    return path


# clang's warnings for a function or variable of external linkage that a file declares first: a
# name a source makes up on its own, which no other member could have found when read alone; and
# the messages of the macro sentinels.
BATCH_WARNINGS = ['-Wmissing-prototypes', '-Wmissing-variable-declarations', '-W#pragma-messages']
FRESH = re.compile(r"^(.*?):(\d+):(\d+): warning: no previous (?:prototype for function|extern declaration for "
                   r"non-static variable) '")
SENTINEL_WORD = 'vesk-batch-macro'
SENTINEL = re.compile(r'warning: ' + SENTINEL_WORD + r' (\d+) (\w+) \[-W#pragma-messages\]$')
MACRO_DIRECTIVE = re.compile(r'^[ \t]*(?:#|%:)[ \t]*(define|undef)[ \t]+([A-Za-z_]\w*)', re.M)
# C++'s alternative operator names: a header may #define them for C (clang's iso646.h), but in C++
# they are never macros, and `#ifdef and` does not parse.
OPERATOR_NAMES = frozenset({'and', 'and_eq', 'bitand', 'bitor', 'compl', 'not', 'not_eq', 'or', 'or_eq', 'xor',
                            'xor_eq'})


class Macros:
    """The names each file #defines and #undefs, read once a run."""

    def __init__(self):
        self.known = {}

    def of(self, path):
        if path not in self.known:
            defined, undefined = set(), set()
            try:
                text, _ = directive_text(code_text(open(path, errors='replace').read()))
                for found in MACRO_DIRECTIVE.finditer(text):
                    if found.group(2) in OPERATOR_NAMES:
                        continue
                    (defined if found.group(1) == 'define' else undefined).add(found.group(2))
            except OSError:
                pass
            self.known[path] = (frozenset(defined), frozenset(undefined))
        return self.known[path]


def macro_sentinels(members, ours, words, macros):
    """{position: [(name, defined)]}: for each member after the first, the macros whose state at its
    start could differ from what it would find alone and that code of ours it reads spells. Alone a
    member starts with no macro of any file; in the batch with those of the members before it, so a
    name #defined in a file read before it but not by it (a member's source, a header only another
    member reads) is tested for being defined there, and one such a file #undefs, which a file the
    member reads and an earlier member read already #defines, for being undefined there (the header
    is not read again). A name the member's own files #define (or, for the second, #undef) reads as
    alone; the parse says which tested names are set (SENTINEL). `members` are (source, [reads])."""
    found, earlier = {}, set()
    for position, (source, read) in enumerate(members):
        reads = {source, *read}
        if position:
            foreign = earlier - reads
            spelled = set()
            for path in reads:
                if ours(path):
                    spelled |= words.of(path)
            own_defined, own_undefined, shared_defined = set(), set(), set()
            for path in reads:
                defined, undefined = macros.of(path)
                own_defined |= defined
                own_undefined |= undefined
                if path in earlier:
                    shared_defined |= defined
            foreign_defined, foreign_undefined = set(), set()
            for path in foreign:
                defined, undefined = macros.of(path)
                foreign_defined |= defined
                foreign_undefined |= undefined
            tests = [(n, True) for n in sorted((foreign_defined & spelled) - own_defined)]
            tests += [(n, False) for n in sorted((foreign_undefined & spelled & shared_defined) - own_undefined)]
            if tests:
                found[position] = tests
        earlier |= reads
    return found


def guard_matchers(mine):
    """(stmt branch, typeLoc branch, decl branch): every reference from code of ours (a source or a
    header, a template's instance included: clang places it in the template) outside a function,
    bound `xref` at the reference and, at the declaration, `xvar` (a variable of external linkage),
    `xext` (a function of external linkage: one whose header declaration any member may see),
    `xdecl` (any other of ours), `xlib` (a function or variable at namespace scope that is not ours:
    a library's, which a header only another member reads may bring) or `xusing` (the
    using-declaration it was found through); and every using-directive of ours at namespace scope,
    bound `xdirective`, however it was written."""
    namespace_scope = 'hasDeclContext(anyOf(namespaceDecl(),translationUnitDecl(),linkageSpecDecl()))'
    ours = (f'isExpansionInFileMatching("{mine}"),hasDeclContext(anyOf(namespaceDecl(),translationUnitDecl(),'
            'linkageSpecDecl(),recordDecl(),enumDecl()))')
    library = (f'anyOf(functionDecl({namespace_scope}),varDecl({namespace_scope})),'
               f'unless(isExpansionInFileMatching("{mine}"))')
    target = (f'namedDecl(anyOf(namedDecl({ours},anyOf(varDecl(hasExternalFormalLinkage()).bind("xvar"),'
              'functionDecl(hasExternalFormalLinkage()).bind("xext"),namedDecl().bind("xdecl"))),'
              f'namedDecl({library}).bind("xlib")))')
    using = f'throughUsingDecl(decl(isExpansionInFileMatching("{mine}")).bind("xusing"))'
    stmt = f'declRefExpr(eachOf(to({target}),{using})).bind("xref")'
    type_loc = (f'typeLoc(eachOf(loc(qualType(hasDeclaration(namedDecl({ours}).bind("xdecl")))),'
                f'loc(usingType({using})))).bind("xref")')
    directive = f'usingDirectiveDecl({namespace_scope}).bind("xdirective")'
    return stmt, type_loc, directive


class Words:
    """The identifiers each file spells, read once a run."""

    def __init__(self):
        self.known = {}

    def of(self, path):
        if path not in self.known:
            try:
                self.known[path] = set(re.findall(r'[A-Za-z_]\w*', code_text(open(path, errors='replace').read())))
            except OSError:
                self.known[path] = set()
        return self.known[path]

    def declaration_at(self, path, line, column):
        """The code text from `line`:`column` of `path` to the next `;`, its blanks made one ('' when
        none)."""
        try:
            rows = code_text(open(path, errors='replace').read()).split('\n')
        except OSError:
            return ''
        if not 0 < line <= len(rows):
            return ''
        rest = '\n'.join([rows[line - 1][column - 1:]] + rows[line:line + 20])
        end = rest.find(';')
        return ' '.join(rest[:end + 1].split()) if end >= 0 else ''

    def declares(self, path, declaration):
        """Whether the code of `path` holds `declaration` (as declaration_at gives it)."""
        key = ('flat', path)
        if key not in self.known:
            try:
                self.known[key] = ' '.join(code_text(open(path, errors='replace').read()).split())
            except OSError:
                self.known[key] = ''
        return bool(declaration) and declaration in self.known[key]

    def at(self, path, line, column):
        """The identifier that starts at `line`:`column` of `path` ('' when none)."""
        try:
            with open(path, 'rb') as text:
                for number, row in enumerate(text, 1):
                    if number == line:
                        found = re.match(rb'[A-Za-z_]\w*', row[column - 1:])
                        return found.group(0).decode() if found else ''
        except OSError:
            pass
        return ''


def clashes(members, refs, fresh, ours, words, directives=(), sentinels=(), everyone=lambda path: False):
    """{member source: why} of the members that found, in the batch, what they would not have found
    read alone. `members` are (source, [files it reads]) in the batch's order; `refs` (file of the
    reference, kind, file, line, column of the declaration); `fresh` {(file, line)} of the functions
    and variables of external linkage a file declares first; `directives` (file, line) of the
    using-directives at namespace scope; `sentinels` (position, name) of the macros found set
    otherwise than alone (macro_sentinels); `everyone` says of a file that every member reads it
    (the compiler's own headers, which the build's record of GCC's reads does not name)."""
    reads = {source: {source, *read} for source, read in members}
    order = [source for source, _ in members]
    sources = set(reads)
    found = {}
    for at, kind, path, line, column in refs:
        # A reference in a source is its member's. One in a header is that of a member reading both
        # the header and what it found, where there is one: a template's instance names what the
        # member it was made for gave it (a lambda of its own), which no other member instantiates;
        # where there is none, it crossed from one member to another, and is every member's that
        # reads the header.
        if at in sources:
            readers = [at]
        elif any(at in reads[m] and path in reads[m] for m in order):
            continue
        else:
            readers = [m for m in order if at in reads[m]]
        for member in readers:
            why = _clash(member, reads, sources, kind, path, line, column, fresh, ours, words, everyone)
            if why:
                found.setdefault(member, why)
    for path, line in directives:
        # A using-directive reaches every member after the first that reads its file; one that does
        # not read the file has no such directive alone.
        first = next((i for i, m in enumerate(order) if path in reads[m]), None)
        for member in order[first + 1:] if first is not None else []:
            if path not in reads[member]:
                found.setdefault(member, f'{member} follows the using-directive at {path}:{line}, which it does not read '
                                         'alone')
    for position, name in sentinels:
        member = order[position]
        found.setdefault(member, f'{member} starts with the macro {name} set otherwise than alone, and its code '
                                 'spells the name')
    return found


def _clash(member, reads, sources, kind, path, line, column, fresh, ours, words, everyone):
    """Why the member's reference to the declaration at path:line is one it would not find alone, or None."""
    if path in reads[member]:
        return None
    if kind == 'xlib':
        # A library's function or variable the member's reads do not declare: one of a header only
        # another member reads, unless no member's record names the header (the compiler's own).
        if everyone(path) or not any(path in r for r in reads.values()):
            return None
        return f'{member} finds {path}:{line}, a library declaration of a header it does not read alone'
    # clang names a function or variable by its latest declaration and a class by its definition
    # (or first declaration), which may sit in a file another member brought in: a definition of
    # what the member's own headers declare, or a class they declare ahead. The member found
    # the same thing alone if a header of ours it reads spells the name; a source's own
    # declarations of anything else (of internal linkage, a class, or first made there) and a
    # name found through another's using-declaration it could not have found. A variable
    # defined elsewhere is another matter: the fiber check reads its initializer where one is
    # seen, so one it would not see alone counts as a clash whatever its name.
    if kind == 'xusing' and path in sources:
        # Clang merges a using-declaration with the same one in the same scope and names the first:
        # a member whose own source writes it too found the same name alone. Clang places the
        # declaration at its name: one on a line of its own is read from the line's start.
        declaration = words.declaration_at(path, line, 1)
        if declaration.startswith('using ') and words.declares(member, declaration):
            return None
    if path in sources:
        redeclared = kind == 'xext' and (path, line) not in fresh
    else:
        redeclared = kind in ('xext', 'xdecl')
    if redeclared:
        name = words.at(path, line, column)
        if name and any(name in words.of(h) for h in reads[member] if h != member and ours(h)):
            return None
    return f'{member} finds {path}:{line} ({kind[1:]}), which it does not read alone'


def seen_alone(found, members):
    """The fiber check's `found` of a batch without the uses of a type of ours that holds a blocking
    member where no member reads both the use and the type's definition: read alone, a unit that
    declares the type only ahead cannot see what it holds, and the batch must give what its
    members give alone. `members` are (source, [files it reads])."""
    reads = [{source, *read} for source, read in members]
    return [f for f in found if f[3] is None or any(f[0] in r and f[3][0] in r for r in reads)]


ERROR_FILE = re.compile(r'^(.*?):\d+:\d+: (?:fatal )?error: ')


def split(batch, sources, errors, named):
    """The parts a failed batch is read in next: the members the errors (or the clash) name apart
    from the rest, or, when they name none or all of them, its two halves."""
    blamed = set(named)
    for line in errors:
        found = ERROR_FILE.match(line)
        if found:
            blamed.add(os.path.realpath(found.group(1)))
    apart = [i for i, s in zip(batch, sources) if s in blamed]
    rest = [i for i, s in zip(batch, sources) if s not in blamed]
    if apart and rest:
        return [rest, apart]
    half = len(batch) // 2
    return [batch[:half], batch[half:]]
