#!/usr/bin/python3
"""Validates status lines against docs/status.schema.json.

Usage: validate_status.py SCHEMA LINES
Each line of LINES is a kind ("status" or "waybar"), a tab, a name, a tab and one JSON object.
Exits 0 when every line is valid, 1 with one message a fault otherwise, 77 when jsonschema is
missing (Debian's python3-jsonschema)."""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(77)


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    checker = jsonschema.Draft202012Validator.FORMAT_CHECKER
    validators = {
        "status": jsonschema.Draft202012Validator(schema, format_checker=checker),
        "waybar": jsonschema.Draft202012Validator(
            {"$ref": "#/$defs/waybar", "$defs": schema["$defs"]}, format_checker=checker),
    }
    faults = 0
    count = 0
    for line in open(sys.argv[2], encoding="utf-8"):
        kind, name, text = line.rstrip("\n").split("\t", 2)
        count += 1
        for error in validators[kind].iter_errors(json.loads(text)):
            faults += 1
            path = "/".join(str(part) for part in error.absolute_path)
            print(f"{kind} {name}: /{path}: {error.message}")
    print(f"{count} lines, {faults} faults")
    return 1 if faults or count == 0 else 0


sys.exit(main())
