"""Validates scenario files against scenarios/scenario.schema.json with the
jsonschema package (Debian's python3-jsonschema), a witness that the schema
is a well-formed JSON Schema 2020-12 and says what the reader says.

usage: validate_scenarios.py SCHEMA FILE...; prints "FILE: valid" or
"FILE: invalid: PATH: MESSAGE" for each file."""
import json
import sys

from jsonschema import Draft202012Validator

schema = json.load(open(sys.argv[1]))
Draft202012Validator.check_schema(schema)
validator = Draft202012Validator(schema)
for name in sys.argv[2:]:
    errors = list(validator.iter_errors(json.load(open(name))))
    if errors:
        e = min(errors, key=lambda e: len(e.path))
        print(f"{name}: invalid: {'/'.join(map(str, e.path))}: {e.message[:200]}")
    else:
        print(f"{name}: valid")
