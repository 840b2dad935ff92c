#!/usr/bin/env python3
"""Reads Internet messages (bytes, one file per command-line argument) with
Python's email package and prints what it found as a JSON list, so the C++
tests check the builder's output against an independent parser."""

import base64
import json
import sys
from email import policy
from email.parser import BytesParser


def describe(part):
    out = {
        "headers": [[name, str(value)] for name, value in part.items()],
        "content_type": part.get_content_type(),
        "charset": part.get_param("charset"),
        "cte": part.get("Content-Transfer-Encoding"),
        "defects": [type(d).__name__ for d in part.defects],
    }
    for field in ("To", "From", "Cc", "Bcc"):
        header = part.get(field)
        if header is not None and hasattr(header, "addresses"):
            out.setdefault("addresses", {})[field] = [
                [a.display_name, a.addr_spec] for a in header.addresses
            ]
    if part.is_multipart():
        out["parts"] = [describe(p) for p in part.iter_parts()]
    else:
        filename = part.get_filename()
        if filename is not None:
            out["filename"] = filename
        if part.get_content_maintype() == "text":
            out["text"] = part.get_content()
        else:
            out["base64"] = base64.b64encode(part.get_content()).decode("ascii")
    return out


def main():
    found = []
    for path in sys.argv[1:]:
        with open(path, "rb") as handle:
            found.append(describe(BytesParser(policy=policy.default).parse(handle)))
    json.dump(found, sys.stdout)


if __name__ == "__main__":
    main()
