#!/usr/bin/env python3
"""`wirekit parse decode` and `encode` on lines an application can meet:
chains of nested messages thousands of levels deep (the tree and the JSON
printers walk them without recursion, and report the depth past which
they show values raw), and the JSON of a decoded line encoded back to the
same line. Prints "N passed, N failed"; exits non-zero on a failure.

    parse_command_test.py PATH-TO-wirekit
"""

import json
import subprocess
import sys


def chain(depth, op="op", name="x", inner="s"):
    """The line of `depth` messages, each the one property `name` of the
    one above it, as SetProperty(name, &nested) writes it: level 0 is the
    outermost (operator op0), the innermost holds the string inner."""
    parts = []
    for level in range(depth):
        parts.append(f"<{op}{level} {name} " + ('"' if level == 0 else "~q"))
    parts.append(inner)
    parts.append("~q>" * (depth - 1))
    parts.append('">')
    return "".join(parts)


def run(tool, args, text):
    return subprocess.run([tool, "parse"] + args, input=text.encode("latin-1"), capture_output=True, timeout=240)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, ok, what, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAILED: {what} {detail}", file=sys.stderr)


def main():
    tool = sys.argv[1]
    checks = Checks()

    # Deep chains: the default depth limit (1000) shows that many levels as
    # messages, the rest raw, and says so on stderr.
    for depth, args in ((14000, []), (100000, ["--max-depth", "50"])):
        limit = 1000 if not args else 50
        line = chain(depth) + "\n"
        tree = run(tool, ["decode"] + args, line)
        checks.expect(tree.returncode == 0, f"tree of a {depth}-level chain ends well", f"(exit {tree.returncode})")
        rows = tree.stdout.decode("latin-1").splitlines()
        messages = [r for r in rows if "(message):" in r]
        raws = [r for r in rows if "(raw):" in r]
        checks.expect(len(messages) == limit and len(raws) == 1,
                      f"tree of a {depth}-level chain shows {limit} levels, then one raw value",
                      f"({len(messages)} messages, {len(raws)} raw)")
        checks.expect(b"deeper than %d levels" % limit in tree.stderr, f"the cut at {limit} levels is reported")
        js = run(tool, ["decode", "--json"] + args, line)
        checks.expect(js.returncode == 0, f"JSON of a {depth}-level chain ends well", f"(exit {js.returncode})")
        text = js.stdout.decode("utf-8")
        checks.expect(text.count('"kind":"message"') == limit and text.count('"kind":"raw"') == 1,
                      f"JSON of a {depth}-level chain holds {limit} nested objects and one raw value")
        checks.expect(text.count("{") == text.count("}") and text.count("[") == text.count("]"),
                      f"JSON of a {depth}-level chain is closed")

    # Every level shown, and the JSON encoded back to the very line.
    depth = 3000
    line = chain(depth, inner="a`sb")
    tree = run(tool, ["decode", "--max-depth", str(depth)], line + "\n")
    rows = tree.stdout.decode("latin-1").splitlines()
    checks.expect(tree.returncode == 0 and len(rows) == depth + 1, f"all {depth} levels shown",
                  f"(exit {tree.returncode}, {len(rows)} rows)")
    last = rows[-1] if rows else ""
    checks.expect(last == " " * (2 * depth) + 'x (string): "a b"', "the innermost string is read", repr(last[-40:]))
    js = run(tool, ["decode", "--json", "--max-depth", str(depth)], line + "\n")
    back = run(tool, ["encode", "--json", "--max-depth", str(depth)], js.stdout.decode("latin-1"))
    checks.expect(back.returncode == 0 and back.stdout.decode("latin-1") == line + "\n",
                  f"decode --json | encode --json gives back a {depth}-level line", back.stderr.decode()[:200])
    shallow = run(tool, ["encode", "--json", "--max-depth", "10"], js.stdout.decode("latin-1"))
    checks.expect(shallow.returncode != 0 and b"deeper than 10 levels" in shallow.stderr,
                  "encode --json refuses nesting past its --max-depth")

    # A line of many short properties, as JSON, read back by a JSON parser.
    count = 20000
    flat = "<bulk" + "".join(f" k{i} " + ("42" if i % 2 == 0 else '"v`s1"') for i in range(count)) + ">"
    js = run(tool, ["decode", "--json"], flat + "\n")
    try:
        got = json.loads(js.stdout)
    except ValueError as error:
        got = {"error": str(error)}
    expected = {"operator": "bulk", "properties": [
        {"name": f"k{i}", "kind": "number", "value": 42} if i % 2 == 0 else
        {"name": f"k{i}", "kind": "string", "value": "v 1"} for i in range(count)]}
    checks.expect(got == expected, f"JSON of {count} short properties")
    back = run(tool, ["encode", "--json"], js.stdout.decode("latin-1"))
    checks.expect(back.stdout.decode("latin-1") == flat + "\n", f"and encoded back to the same line")

    print(f"{checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
