#!/usr/bin/env python3
"""A short libFuzzer run of one target, as CTest runs it.

The run starts from the target's seed corpus, so it begins past the format's first checks, and
takes a new random seed each time (QUILLON_FUZZ_SEED fixes it), so that runs in CI explore
different paths. The seed is printed first; a crash also leaves its input in the work folder.
The coverage the run reached is kept in <work>/stats.json for fuzz/report.py.

usage: smoke.py <target binary> <seed corpus dir> <work dir> [--seconds N] [--max-len N]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

# Lines of libFuzzer's output that the statistics come from.
MODULES = re.compile(r"INFO: Loaded \d+ modules\s+\((\d+) inline 8-bit counters\)")
STATUS = re.compile(r"^#(\d+)\s+(INITED|NEW|REDUCE|pulse|DONE)\s+cov: (\d+) ft: (\d+)(?: corp: (\d+)/(\d+)(b|Kb|Mb))?")
UNIT = re.compile(r"Test unit written to (\S+)")
EXECUTED = re.compile(r"stat::number_of_executed_units: (\d+)")
SIZE_UNITS = {"b": 1, "Kb": 1024, "Mb": 1024 * 1024}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("target")
    p.add_argument("corpus", help="the target's seed corpus (read only)")
    p.add_argument("work", help="a folder of this run's own in the build tree")
    p.add_argument("--seconds", type=int, default=10, help="length of the run")
    p.add_argument("--max-len", type=int, default=8192, help="largest input the fuzzer makes")
    return p.parse_args()


def pick_seed():
    fixed = os.environ.get("QUILLON_FUZZ_SEED")
    if fixed:
        return int(fixed)
    # libFuzzer takes a 32-bit seed; 0 would make it choose one of its own.
    return int.from_bytes(os.urandom(4), "little") or 1


def main():
    args = parse_args()
    name = os.path.basename(args.target)
    seeds = sorted(f for f in os.listdir(args.corpus) if os.path.isfile(os.path.join(args.corpus, f)))
    if not seeds:
        print(f"{name}: no seed inputs in {args.corpus}", file=sys.stderr)
        return 2

    # New inputs go to a fresh folder of the build tree; the committed corpus stays as it is.
    found = os.path.join(args.work, "corpus")
    artifacts = os.path.join(args.work, "artifacts")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(found)
    os.makedirs(artifacts)

    seed = pick_seed()
    command = [args.target, f"-seed={seed}", f"-max_total_time={args.seconds}", f"-max_len={args.max_len}",
               # A hang fails the run at once instead of running into the test's timeout.
               "-timeout=20", "-print_final_stats=1",
               f"-artifact_prefix={artifacts}/", found, args.corpus]
    print(f"fuzz seed {seed} for {name} (replay: QUILLON_FUZZ_SEED={seed} ctest -R '^{name}_smoke$')", flush=True)
    print(" ".join(command), flush=True)

    stats = {"target": name, "seed": seed, "seeds": len(seeds), "instrumented": 0, "seed_edges": None,
             "edges": None, "features": None, "corpus": None, "corpus_bytes": None, "runs": None}
    crash = None
    started = time.monotonic()
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as fuzzer:
        for line in fuzzer.stdout:
            sys.stdout.write(line)
            if m := MODULES.search(line):
                stats["instrumented"] += int(m.group(1))
            elif m := STATUS.search(line):
                stats["edges"], stats["features"] = int(m.group(3)), int(m.group(4))
                if m.group(5):
                    stats["corpus"] = int(m.group(5))
                    stats["corpus_bytes"] = int(m.group(6)) * SIZE_UNITS[m.group(7)]
                if m.group(2) == "INITED":
                    stats["seed_edges"] = stats["edges"]
            elif m := EXECUTED.search(line):
                stats["runs"] = int(m.group(1))
            elif m := UNIT.search(line):
                crash = m.group(1)
        status = fuzzer.wait()
    stats["wall_seconds"] = round(time.monotonic() - started, 1)
    stats["status"] = status
    with open(os.path.join(args.work, "stats.json"), "w") as f:
        json.dump(stats, f, indent=1)

    if status != 0:
        print(f"\n{name} failed with fuzz seed {seed}", file=sys.stderr)
        if crash:
            print(f"the failing input: {crash}\nreplay it: {args.target} {crash}", file=sys.stderr)
        return 1
    print(f"\n{name}: {stats['edges']} of {stats['instrumented']} edges ({stats['seed_edges']} from the "
          f"{len(seeds)} seeds), {stats['features']} features, corpus {stats['corpus']} inputs, "
          f"{stats['runs']} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
