"""A source file's text as the parser sees it, for keys that outlive comment edits.

Every comment is blanked (its characters become spaces, its line breaks stay) and trailing blanks
are dropped, so each token keeps its line and column: what a check reports (a place, a function
named by the places of its declarations) reads the same from two files whose code text is equal.
String, character and raw string literals and included header names are kept whole, so a `//` inside one is code. Anything
the scan does not recognise is kept as it is, which can only make two texts differ, never equal.
"""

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
