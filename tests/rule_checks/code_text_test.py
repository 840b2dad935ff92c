#!/usr/bin/env python3
"""The fiber check finds what it kept for a unit by the code text of our files, so two texts may
read as equal only when they differ in comments alone, with every token on its line and column.
The layer check reads directives as the preprocessor does, each at the line of its `#`."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'cmake'))
from code_text import code_text, directive_text  # noqa: E402

# (source, its code text): comments blanked in place, everything that only looks like one kept.
CASES = [
    ('int a;  // why\nint b;', 'int a;\nint b;'),
    ('f(/* n */ 1);', 'f(        1);'),
    ('/* two\n   lines */ int c;', '\n            int c;'),
    ('s = "a // b /* c */";', 's = "a // b /* c */";'),
    ("c = '/'; d = '\\'';  // q", "c = '/'; d = '\\'';"),
    ('r = R"x(// not */)x";', 'r = R"x(// not */)x";'),
    ('r = u8R"(/* kept */)"; // gone', 'r = u8R"(/* kept */)";'),
    ("n = 1'000'000; s = \"//k\";", "n = 1'000'000; s = \"//k\";"),
    ('#include <a//b.h>  // why', '#include <a//b.h>'),
    ('// spliced \\\nstill comment\nx', '\n\nx'),
    ('x; /* never closed', 'x; /* never closed'),
]

# (source, [(line of each directive's `#`, the directive as the preprocessor reads it)]): splices
# joined, each comment one blank, every other line break kept, so later lines keep their numbers.
DIRECTIVES = [
    ('a;\n#include /* over\n two lines */ "x.h"\n#include "y.h"',
     [(2, '#include   "x.h"'), (4, '#include "y.h"')]),
    ('#include \\\n  "x.h"\n#include "y.h"', [(1, '#include   "x.h"'), (3, '#include "y.h"')]),
    ('/* before\n */ #include "x.h"', [(2, '#include "x.h"')]),
    ('#/**/include "x.h"', [(1, '# include "x.h"')]),
    ('s = "/*";\n#include "x.h" // "*/"', [(2, '#include "x.h"')]),
    ('int a; /* spans\n */ #include "x.h"', []),
]


def directives(source):
    text, line_at = directive_text(source)
    return [(line_at(m.start(1)), m.group(0).strip()) for m in re.finditer(r'^[ \t]*(#)[ \t]*include.*$', text, re.M)]


def main():
    failed = 0
    for source, wanted in DIRECTIVES:
        got = directives(source)
        if got != wanted:
            failed += 1
            print(f'directives of {source!r} = {got!r}, wanted {wanted!r}')
    for source, wanted in CASES:
        got = code_text(source)
        if got != wanted:
            failed += 1
            print(f'code_text({source!r}) = {got!r}, wanted {wanted!r}')
    # A change of code is never hidden, however the comments around it change.
    if code_text('f(1); // a') == code_text('f(2); // a') or code_text('/*a*/f') == code_text('/*ab*/f'):
        failed += 1
        print('a change of code (or of a token\'s column) read as the same text')
    if not failed:
        print(f'all {len(CASES)} texts and {len(DIRECTIVES)} directive readings as wanted')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
