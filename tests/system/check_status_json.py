#!/usr/bin/env python3
"""Checks a /status.json document: it parses with the json module (strictly:
no NaN, no duplicate keys, UTF-8 only) and is valid against the schema.

    check_status_json.py SCHEMA DOCUMENT

Exit status 0 when both hold; otherwise the reason goes to standard error.
"""
import json
import sys

import jsonschema


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    duplicates = {k for k in keys if keys.count(k) > 1}
    if duplicates:
        raise ValueError("duplicate keys: %s" % sorted(duplicates))
    return dict(pairs)


def no_constant(name):
    raise ValueError("not JSON: %s" % name)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    with open(argv[2], "rb") as f:
        raw = f.read()
    try:
        document = json.loads(raw.decode("utf-8", errors="strict"), object_pairs_hook=no_duplicates,
                              parse_constant=no_constant)
    except (UnicodeDecodeError, ValueError) as e:
        print("does not parse: %s" % e, file=sys.stderr)
        return 1
    validator = jsonschema.Draft202012Validator(schema)
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    for e in errors:
        print("%s: %s" % ("/".join(str(p) for p in e.path) or "(document)", e.message), file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
