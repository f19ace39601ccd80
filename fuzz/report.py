#!/usr/bin/env python3
"""Prints what the last smoke runs of a fuzz build tree covered, one line per target.

edges: edges reached (libFuzzer's "cov:"), of all edges instrumented in the target; from seeds:
edges the seed corpus alone reached; features: libFuzzer's "ft:"; corpus: inputs (and bytes)
the run ended with. A target whose run left no statistics (not run, or it crashed) is listed
as such, and the exit status is then 1.

usage: report.py <fuzz build tree>
"""
import json
import os
import sys


def row_of(stats):
    def value(key):
        v = stats.get(key)
        return "-" if v is None else str(v)

    corpus = value("corpus")
    if stats.get("corpus_bytes") is not None:
        corpus += f" ({stats['corpus_bytes']} b)"
    status = "ok" if stats.get("status") == 0 else f"failed ({stats.get('status')})"
    return [stats["target"], value("edges"), value("instrumented"), value("seed_edges"), value("features"),
            corpus, value("seeds"), value("runs"), value("seed"), status]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    runs = os.path.join(sys.argv[1], "fuzz-runs")
    targets = sorted(os.listdir(runs)) if os.path.isdir(runs) else []
    if not targets:
        print(f"no fuzz runs in {runs}: run the fuzz tests first (ctest -L fuzz)", file=sys.stderr)
        return 1
    rows, missing = [], False
    for target in targets:
        path = os.path.join(runs, target, "stats.json")
        if os.path.exists(path):
            with open(path) as f:
                stats = json.load(f)
        else:
            stats = {"target": target, "status": "no statistics"}
        missing |= stats.get("status") != 0
        rows.append(row_of(stats))
    header = ["target", "edges", "of", "from seeds", "features", "corpus", "seeds", "runs", "seed", "run"]
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        # Names to the left, numbers to the right.
        cells = [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:-1], widths[1:-1])] + [r[-1]]
        print("  ".join(cells))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
