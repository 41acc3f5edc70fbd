#!/usr/bin/env python3
"""Ratios of the engine's wall time to every other tool's, per build, from one run's records.

usage: ratios.py RUN.jsonl
"""
import json
import statistics
import sys
from collections import defaultdict


def main():
    walls = defaultdict(list)
    extra = {}
    for line in open(sys.argv[1]):
        rec = json.loads(line)
        if "tool" not in rec or rec.get("rc") != 0:
            continue
        key = (rec["build"], rec["tool"], rec["n"])
        walls[key].append(rec["wall_s"])
        extra[key] = rec
    print("\n## Engine ratios (engine wall / other wall; below 1.0 the engine is faster)\n")
    print("| build | other tool | N | other wall s | engine wall s | ratio | engine user s | engine sys s | engine max RSS MB | engine requests |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (build, tool, n), w in sorted(walls.items()):
        if tool == "engine" or tool.startswith("verify"):
            continue
        engine = [v for (b, t, _), v in walls.items() if b == build and t == "engine"]
        if not engine:
            continue
        e = statistics.median(sum(engine, []))
        o = statistics.median(w)
        rec = next(r for (b, t, _), r in extra.items() if b == build and t == "engine")
        print(f"| {build} | {tool} | {n} | {o:.2f} | {e:.2f} | {e / o:.2f} | {rec.get('user_s', 0):.1f} "
              f"| {rec.get('sys_s', 0):.1f} | {rec.get('maxrss_kb', 0) / 1024:.0f} | {rec.get('requests', 0)} |")


if __name__ == "__main__":
    main()
