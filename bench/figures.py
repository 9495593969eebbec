#!/usr/bin/env python3
"""Runs the benchmarks behind the speed goals in one pass and prints each figure against its
peer or floor and its goal.

    OMBRIEL_SHARED=../shared bench/figures.py [build-bench/bin/ombriel_bench]

Needs a Release build with -DOMBRIEL_BENCH=ON, the shared fixtures, djpeg, openssl, exiftool and
python3-pil (see scripts/setup.sh). A figure whose benchmark was skipped (a peer missing) says so.
"""
import json
import subprocess
import sys
import tempfile

BENCH = sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin/ombriel_bench"
FILTER = ("BM_PhotoPage/|BM_PhotoPageVsPlainRead|BM_State/|BM_DecodeAgainstDjpeg|"
          "BM_EvidenceAgainstPillow|BM_Evidence/jpeg_24mp|BM_Scan/small_jpegs|BM_ReviewEndToEnd")

# (figure, benchmark run name, aggregate ("" for a plain run), counter or time, goal, test)
FIGURES = [
    ("photo list, no query, p50 ms", "BM_PhotoPage/no_query", "p50", "real_time", "< 100",
     lambda v: v < 100),
    ("photo list, two words, p50 ms", "BM_PhotoPage/two_words", "p50", "real_time", "< 100",
     lambda v: v < 100),
    ("photo list, no query / plain sqlite read", "BM_PhotoPageVsPlainRead/no_query", "p50",
     "vs_plain_read", "(peer)", None),
    ("photo list, two words / plain sqlite read", "BM_PhotoPageVsPlainRead/two_words", "p50",
     "vs_plain_read", "(peer)", None),
    ("/api/state p50 ms", "BM_State", "p50", "real_time", "< 20", lambda v: v < 20),
    ("decode / djpeg, processor time", "BM_DecodeAgainstDjpeg", "", "vs_djpeg", "<= 1.2",
     lambda v: v <= 1.2),
    ("Pillow evidence / ours, processor time", "BM_EvidenceAgainstPillow", "", "pillow_vs_ours",
     ">= 3", lambda v: v >= 3),
    ("evidence peak / decoded image", "BM_Evidence/jpeg_24mp", "", "peak_per_decoded", "<= 1.5",
     lambda v: v <= 1.5),
    ("openssl dgst / scan, wall clock", "BM_Scan/small_jpegs", "", "scan_vs_openssl", ">= 1.6",
     lambda v: v >= 1.6),
    ("openssl dgst / scan, processor time on two cores", "BM_Scan/small_jpegs", "",
     "two_core_scan_vs_openssl", ">= 1.6", lambda v: v >= 1.6),
    ("scan's catalog share", "BM_Scan/small_jpegs", "", "catalog_share", "< 0.10",
     lambda v: v < 0.10),
    ("reviews per minute, 2 workers", "BM_ReviewEndToEnd", "", "photos_per_minute", ">= 120",
     lambda v: v >= 120),
]


def find(runs, name, aggregate):
    for run in runs:
        run_name = run.get("run_name", run["name"])
        if (run_name == name or run_name.startswith(name + "/")) and \
                run.get("aggregate_name", "") == aggregate:
            return run
    return None


def main():
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([BENCH, "--benchmark_filter=" + FILTER, "--benchmark_out=" + out.name,
                        "--benchmark_out_format=json"], check=True)
        with open(out.name) as results:
            runs = json.load(results)["benchmarks"]
    print(f"{'figure':50} {'value':>10}  {'goal':>7}  holds")
    for figure, name, aggregate, field, goal, holds in FIGURES:
        run = find(runs, name, aggregate)
        if run is None or run.get("error_occurred"):
            why = run.get("error_message", "skipped") if run else "not run"
            print(f"{figure:50} {'-':>10}  {goal:>7}  ({why})")
            continue
        value = run[field]
        verdict = "" if holds is None else ("yes" if holds(value) else "NO")
        print(f"{figure:50} {value:10.3f}  {goal:>7}  {verdict}")


if __name__ == "__main__":
    main()
