#!/usr/bin/env python3
"""A canonicaliser written apart from the library, on Python's own JSON reader,
string escaper and SHA-256, used to cross-check the library's bytes.

Reads {"context": text, "items": [...], "tail": text} on standard input and
prints two lines: the hex SHA-256 of the canonical evidence array, then the
array's canonical text itself.
"""
import hashlib
import json
import sys


def number(value):
    if value == 0.0:
        return "-0.0" if str(value).startswith("-") else "0.0"
    text = repr(value)  # shortest round-trip digits
    sign = "-" if text.startswith("-") else ""
    text = text.lstrip("-")
    mantissa, _, exp = text.partition("e")
    exp = int(exp) if exp else 0
    whole, _, frac = mantissa.partition(".")
    digits = whole + frac
    exp += len(whole) - 1
    stripped = digits.lstrip("0")
    exp -= len(digits) - len(stripped)
    digits = stripped.rstrip("0") or "0"
    if -5 <= exp <= 15:
        if exp >= 0:
            head = digits[: exp + 1].ljust(exp + 1, "0")
            rest = digits[exp + 1 :] or "0"
            return f"{sign}{head}.{rest}"
        return f"{sign}0.{'0' * (-exp - 1)}{digits}"
    body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{body}e{'-' if exp < 0 else '+'}{abs(exp)}"


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return number(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    # Code point order of str keys is the byte order of their UTF-8 forms.
    return "{" + ",".join(
        json.dumps(k, ensure_ascii=False) + ":" + canonical(value[k]) for k in sorted(value)
    ) + "}"


def integer(text):
    # Integers that fit neither 64-bit form are held as floats.
    value = int(text)
    return value if -(2**63) <= value < 2**64 else float(text)


def main():
    doc = json.loads(sys.stdin.buffer.read().decode("utf-8"), parse_int=integer)
    text = canonical(["zorva.kavri-lane-evidence.v1", doc["context"], doc["items"], doc["tail"]])
    data = text.encode("utf-8")
    out = sys.stdout.buffer
    out.write(hashlib.sha256(data).hexdigest().encode() + b"\n" + data)


main()
