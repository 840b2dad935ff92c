#!/usr/bin/env python3
"""The fiber check finds what it kept for a unit by the code text of our files, so two texts may
read as equal only when they differ in comments alone, with every token on its line and column."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'cmake'))
from code_text import code_text  # noqa: E402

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


def main():
    failed = 0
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
        print(f'all {len(CASES)} texts read as wanted')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
