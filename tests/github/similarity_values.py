#!/usr/bin/env python3
"""Prints the expected rows of similarity_test.cpp's table.

The name similarity must score exactly like the standard library's sequence
matcher (no junk function, automatic junk rule on) applied to the lower-cased
texts, because the thresholds that pick logins were tuned on those scores.
Run `python3 tests/github/similarity_values.py` and paste its output into the
table when a case is added.
"""
from difflib import SequenceMatcher

CASES = [
    ("John Smith", "jsmith"),
    ("jsmith", "John Smith"),
    ("OctoCat", "octocat"),
    ("abcd", "dcba"),
    ("bca", "abaaac"),      # argument order: the runs' tie-breaks
    ("abaaac", "bca"),
    ("cbc", "bac"),
    ("bac", "cbc"),
    ("Ada Lovelace", "ada-l"),
    ("a", "b"),
    ("", "abc"),
    ("", ""),
    ("Jane Doe", "janedoe"),
    ("Bob", "robert"),
    ("STRASSE", "Straße"),      # lower-casing maps, it does not fold
    ("ΟΔΟΣ", "οδοσ"),           # final sigma
    ("İstanbul", "istanbul"),   # U+0130 lowers to two code points
    ("Müller", "mueller"),
    ("張偉", "张伟"),
    ("x" + "ab" * 150, "ab" * 150 + "x"),    # popular code points start no run
    ("hello world", "a" * 210 + "hello world"),
    ("aaaaabcd", "bcd" + "a" * 250),         # a run widens over popular ones
    ("ab" * 150 + "x", "x" + "ab" * 150),    # junk rule looks at the second text only
]


def cpp_string(text):
    out = []
    for ch in text:
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            out.append("".join("\\x%02x" % b for b in ch.encode("utf-8")) + '""')
    return '"' + "".join(out) + '"'


def expression(text):
    # Long repetitive texts are written as they are built in the test.
    for unit in ("ab", "a"):
        for prefix in ("", "x", "bcd"):
            for suffix in ("", "x", "hello world"):
                middle = text[len(prefix):len(text) - len(suffix)] if suffix else text[len(prefix):]
                if len(text) > 100 and text.startswith(prefix) and text.endswith(suffix) and middle and \
                        middle == unit * (len(middle) // len(unit)):
                    parts = []
                    if prefix:
                        parts.append('std::string("%s")' % prefix)
                    parts.append('repeat("%s", %d)' % (unit, len(middle) // len(unit)))
                    if suffix:
                        parts.append('"%s"' % suffix)
                    if not prefix:
                        parts[0] = parts[0]
                    return " + ".join(parts)
    return cpp_string(text)


for a, b in CASES:
    ratio = SequenceMatcher(None, a.lower(), b.lower()).ratio()
    print("      {%s, %s, %r}," % (expression(a), expression(b), ratio))
