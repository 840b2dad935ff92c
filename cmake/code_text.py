"""A source file's text as the parser sees it, for keys that outlive comment edits, and as the
preprocessor reads its directives (directive_text).

Every comment is blanked (its characters become spaces, its line breaks stay) and trailing blanks
are dropped, so each token keeps its line and column: what a check reports (a place, a function
named by the places of its declarations) reads the same from two files whose code text is equal.
String, character and raw string literals and included header names are kept whole, so a `//` inside one is code. Anything
the scan does not recognise is kept as it is, which can only make two texts differ, never equal.
"""

import bisect
import re

_TOKENS = re.compile(r'''
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)")
  | \#[ \t]*include(?:_next)?[ \t]*<[^>\n]*>
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[eEpP][+-]|'\w|[\w.])*)
  | "(?:\\.|[^"\\\n])*"
  | '(?:\\.|[^'\\\n])*'
  | (?P<comment>//(?:\\\n|[^\n])*|/\*.*?\*/)
''', re.S | re.X)
_BLANKED = re.compile(r'[^\n]')
_TRAILING = re.compile(r'[ \t]+$', re.M)


def _blank(found):
    comment = found.group('comment')
    return _BLANKED.sub(' ', comment) if comment is not None else found.group(0)


def blank_comments(text):
    """The text with its comments blanked in place: every character keeps its offset."""
    return _TOKENS.sub(_blank, text)


def code_text(text):
    """The text with its comments blanked in place and trailing blanks dropped."""
    return _TRAILING.sub('', _TOKENS.sub(_blank, text))


def _rewritten(text, pattern, replace):
    """`text` with what `replace` answers (not None) put in place of each match of `pattern`, and a
    function from an offset in the result to the offset in `text` it came from (a replacement's,
    to where the replaced text began)."""
    out, new_starts, old_starts, kept, pos, new = [], [], [], [], 0, 0
    for found in pattern.finditer(text):
        instead = replace(found)
        if instead is None:
            continue
        for piece, old, is_kept in ((text[pos:found.start()], pos, True), (instead, found.start(), False)):
            out.append(piece)
            new_starts.append(new)
            old_starts.append(old)
            kept.append(is_kept)
            new += len(piece)
        pos = found.end()
    out.append(text[pos:])
    new_starts.append(new)
    old_starts.append(pos)
    kept.append(True)

    def old_of(at):
        i = bisect.bisect_right(new_starts, at) - 1
        return old_starts[i] + (at - new_starts[i] if kept[i] else 0)
    return ''.join(out), old_of


def directive_text(text):
    """The text as the preprocessor reads its directives: lines spliced by a backslash joined, then
    each comment one blank (so `#/**/include` and a comment running over lines between `#include`
    and its header leave one directive on one line), and a function from an offset in it to the
    line of `text` that offset came from."""
    spliced, spliced_of = _rewritten(text, re.compile(r'\\\n'), lambda found: '')
    joined, joined_of = _rewritten(spliced, _TOKENS, lambda found: ' ' if found.group('comment') is not None else None)
    return joined, lambda at: text.count('\n', 0, spliced_of(joined_of(at))) + 1
