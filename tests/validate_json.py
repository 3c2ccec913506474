#!/usr/bin/env python3
"""Checks JSON objects against a JSON Schema with python3-jsonschema.

    validate_json.py SCHEMA < CASES

Each line of CASES is NAME, a tab and one JSON object: the object is checked
against the whole schema and, when NAME is not "-", against the schema's
$defs/NAME as well. One line is printed per case, in order: "ok", or
"fault: " and what the first fault is and where. The schema itself is
checked first against its own draft's metaschema.
Exit status: 0 when every case was checked (whatever it found), 2 when the
schema or the cases cannot be read.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    sys.exit("validate_json.py: jsonschema is missing (Debian: python3-jsonschema, scripts/install-deps.sh --test)")


def first_fault(validator, value):
    """The fault jsonschema rates most relevant, as one line, or None."""
    fault = jsonschema.exceptions.best_match(validator.iter_errors(value))
    if fault is None:
        return None
    where = "$" + "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in fault.absolute_path)
    return f"{where}: {fault.message}".replace("\n", " ")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: validate_json.py SCHEMA < CASES")
    try:
        with open(sys.argv[1], encoding="utf-8") as f:
            schema = json.load(f)
        kind = jsonschema.validators.validator_for(schema)
        kind.check_schema(schema)
    except (OSError, ValueError, jsonschema.exceptions.SchemaError) as e:
        print(f"validate_json.py: {sys.argv[1]}: {e}", file=sys.stderr)
        sys.exit(2)
    whole = kind(schema)
    by_name = {}
    for number, line in enumerate(sys.stdin, 1):
        name, tab, text = line.rstrip("\n").partition("\t")
        try:
            value = json.loads(text)
        except ValueError as e:
            print(f"validate_json.py: case {number} is not JSON: {e}", file=sys.stderr)
            sys.exit(2)
        if not tab:
            print(f"validate_json.py: case {number} has no NAME and tab", file=sys.stderr)
            sys.exit(2)
        fault = None
        # The named definition first: its fault names the key, where the
        # whole schema's oneOf can only say that no object matches.
        if name != "-":
            if name not in schema.get("$defs", {}):
                print(f"fault: the schema has no $defs/{name}")
                continue
            if name not in by_name:
                # The definition with the schema's own $defs beside it, so that
                # its references resolve as they do in the whole file.
                one = {key: schema[key] for key in ("$schema", "$defs") if key in schema}
                one["$ref"] = f"#/$defs/{name}"
                by_name[name] = kind(one)
            fault = first_fault(by_name[name], value)
            if fault is not None:
                fault = f"as {name}: {fault}"
        if fault is None:
            fault = first_fault(whole, value)
        print("ok" if fault is None else f"fault: {fault[:400]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
