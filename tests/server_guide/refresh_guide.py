#!/usr/bin/env python3
"""Puts the answers of one run of the guide check into the exchange guide.

When the server's answers change on purpose, run the check with
VE_GUIDE_ANSWERS set, read the differences it reports, and then

    refresh_guide.py ANSWERS.json docs/exchange-integration.md

replaces every example's answer block with the server's answer and every
value the guide shows for a varying one (txids, block hashes, cursors) with
the run's, so the guide's examples all come from one chain. Read the diff
before committing it: the check only guards the guide when its answers are
the ones the server should give.
"""
import json
import re
import sys


def main(dump_path, guide_path):
    dump = json.load(open(dump_path, encoding="utf-8"))
    answers = {k: v.replace("\r", "") for k, v in dump["answers"].items()}
    lines = open(guide_path, encoding="utf-8").read().split("\n")
    out, i, name, fences = [], 0, None, 0
    while i < len(lines):
        line = lines[i]
        marker = re.fullmatch(r"<!-- example: (\S+) -->", line.strip())
        if marker:
            name, fences = marker.group(1), 0
            out.append(line)
            i += 1
            continue
        if line.strip().startswith("```") and line.strip() != "```":
            fences += 1
            end = i + 1
            while lines[end].strip() != "```":
                end += 1
            body = lines[i + 1:end]
            if name and fences == 2 and name in answers:
                body = answers[name].rstrip("\n").split("\n")
            out += [line] + body + [lines[end]]
            i = end + 1
            if fences == 2:
                name = None
            continue
        out.append(line)
        i += 1
    text = "\n".join(out)
    for shown, live in sorted(dump["values"].items(), key=lambda kv: -len(kv[0])):
        text = text.replace(shown, live)
    open(guide_path, "w", encoding="utf-8").write(text)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: refresh_guide.py ANSWERS.json GUIDE.md")
    main(sys.argv[1], sys.argv[2])
