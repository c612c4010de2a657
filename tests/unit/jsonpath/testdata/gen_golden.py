#!/usr/bin/env python3
"""Regenerates golden.jsonl from cases.txt and ours.jsonl.

The expected results of cases.txt come from the reference path library (v1.18.0, the copy in
shared/reference beside this tree; see its README), built from oracle/main.go (needs Go and
golang-github-tidwall-match-dev):

  cd oracle && GOPATH=$REF/gopath:/usr/share/gocode GO111MODULE=off go build -o /tmp/jsonpath-oracle .
  ./gen_golden.py /tmp/jsonpath-oracle

Integer forms follow our rule where the reference wraps around or converts an infinity
(plain integer literals beyond int64 and numbers beyond the double range saturate); the
reference's own value is kept as "ref_int" for those. ours.jsonl lists the cases where we
keep an answer of our own, each with why and with our expected results; the reference's text
is kept beside them as "ref_raw".
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
INT_MAX = 2**63 - 1
INT_MIN = -(2**63)


def read_cases(path):
    docs, cases = {}, []
    section, name, buf = None, None, []

    def flush():
        if section == "doc":
            docs[name] = "\n".join(buf)
        elif section == "docq":
            docs[name] = json.loads(buf[0])

    for line in open(path, encoding="utf-8").read().split("\n"):
        if line.startswith("//"):
            continue
        if line.startswith("=== "):
            flush()
            section, name = line[4:].split(" ", 1)
            buf = []
            continue
        if section in ("doc", "docq"):
            buf.append(line)
        elif section == "paths":
            if line == "":
                continue
            p = json.loads(line[2:]) if line.startswith("q:") else line
            cases.append((name, p))
    flush()
    return docs, cases


def plain_int(s):
    body = s[1:] if s.startswith("-") else s
    return body != "" and all("0" <= c <= "9" for c in body)


def clamp(v):
    return max(INT_MIN, min(INT_MAX, v))


def our_int(res):
    """Integer form by our rule, or None when the reference's value stands."""
    raw = res["raw"]
    if not res["exists"] or not raw:
        return None
    if raw[0] == "-" or raw[0].isdigit():
        try:
            d = float(raw)
        except ValueError:
            return None
        if d != d:
            return "0"
        if abs(d) <= 9007199254740991:
            return str(int(d))
        if plain_int(raw):
            return str(clamp(int(raw)))
        if d == float("inf"):
            return str(INT_MAX)
        if d == float("-inf"):
            return str(INT_MIN)
        return str(clamp(int(d)))
    if raw[0] == '"':
        s = res["text"]
        return str(clamp(int(s))) if plain_int(s) else "0"
    return None


def main():
    oracle = sys.argv[1]
    docs, cases = read_cases(os.path.join(HERE, "cases.txt"))
    lines = [json.dumps({"json": docs[d], "path": p}) for d, p in cases]
    out = subprocess.run([oracle], input="\n".join(lines).encode(), capture_output=True, check=True)
    results = out.stdout.decode().split("\n")
    ours = {}
    for line in open(os.path.join(HERE, "ours.jsonl"), encoding="utf-8"):
        if line.strip():
            o = json.loads(line)
            ours[(o["doc"], o["path"])] = o
    with open(os.path.join(HERE, "golden.jsonl"), "w", encoding="utf-8") as f:
        for (d, p), line in zip(cases, results):
            res = json.loads(line)
            res["doc"] = d
            mine = our_int(res)
            if mine is not None and mine != res["int"]:
                res["ref_int"] = res["int"]
                res["int"] = mine
            own = ours.pop((d, p), None)
            if own is not None:
                res["ref_raw"] = res["raw"]
                for k in ("exists", "raw", "text", "int", "double", "value", "why"):
                    res[k] = own[k]
            f.write(json.dumps(res, sort_keys=True, ensure_ascii=False) + "\n")
    if ours:
        sys.exit("ours.jsonl names cases that cases.txt lacks: %s" % sorted(ours))
    print("%d cases" % len(cases))


if __name__ == "__main__":
    main()
