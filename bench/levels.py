# SPDX-License-Identifier: MIT
"""CSVD, CSVDBatch and their peers at every instruction level, in one run of one build.

  /usr/bin/python3 bench/levels.py [--build build/release] [--rounds 5] [--no-write]

The library picks its instruction level at run time and takes a cap from the environment
variable CSVD_ENABLE_INSTRUCTIONS (AVX512, AVX2 or SSE2), read once per process. So each
level is timed in child processes of bench_svd started with the variable set, and the
children alternate: a round runs the peers once, then our routines at each level in turn
(peers, AVX512, AVX2, SSE2, peers, AVX512, ...), so that a slow spell of the shared machine
falls on every level alike. The medians per level over the rounds give
  - each peer's time per call and the fastest per shape;
  - per level and mode (batch with U and V, batch s only, single call), fastest peer / ours
    (above 1: ours is faster);
  - the factor of each level over AVX2 per matrix (above 1: that level is faster);
  - the batch over a loop of CSVD at each level, for the batch of 64 and a large batch;
and the chart of the ratios to the fastest peer, peers and levels by shape. The tables go
to standard output and into docs/benchmark-results.md, the chart to
docs/benchmark-ratios.svg, a short summary into the README (--no-write: output only;
--from-page: the chart and the summary again from the page's tables, without a run).
Levels the processor lacks are left out: capped there, the library would run a lower one.
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import results_page

LEVELS = ("AVX512", "AVX2", "SSE2")
SHAPES = ("2x2", "3x3", "4x4", "5x5", "5x4", "6x6", "8x8", "8x4", "16x8", "64x8")
OURS = ("CSVD", "CSVDBatch", "CSVDBatchLarge")
# (routine, mode, title) of the ratio tables and the chart's panels
PANELS = (("CSVDBatch", "UV", "batch, U and V"), ("CSVDBatch", "S", "batch, s only"),
          ("CSVD", "UV", "single call, U and V"), ("CSVD", "S", "single call, s only"))
US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
CHART = results_page.SOURCE / "docs" / "benchmark-ratios.svg"
# The shapes of the README's summary: the smallest, the middle, the widest square, the tall ones.
SUMMARY_SHAPES = ("2x2", "4x4", "8x8", "16x8", "64x8")


def processor_levels():
    """The levels this processor and its operating system offer, highest first (from the
    kernel's flags, which omit what the system does not enable). Without /proc/cpuinfo
    every level is tried."""
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return list(LEVELS)
    flags = set()
    for line in text.splitlines():
        if line.startswith("flags"):
            flags |= set(line.split(":", 1)[1].split())
    needs = {"AVX512": {"avx512f", "avx512dq", "avx512vl", "avx512bw"}, "AVX2": {"avx2"}, "SSE2": {"sse2"}}
    return [level for level in LEVELS if needs[level] <= flags]


def run_child(binary, level, pattern, args):
    """One run of bench_svd restricted to `pattern`, with the cap `level` (None: unset);
    returns ({benchmark name: [µs per matrix, ...]}, {batch benchmark: matrices})."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")  # one call is one thread for every peer
    env.pop("CSVD_ENABLE_INSTRUCTIONS", None)
    if level is not None:
        env["CSVD_ENABLE_INSTRUCTIONS"] = level
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([str(binary), f"--benchmark_filter={pattern}", f"--benchmark_repetitions={args.repetitions}",
                        "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={args.min_time}",
                        "--benchmark_format=json", f"--benchmark_out={out.name}"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        result = json.load(open(out.name))
    ran = result["context"].get("csvd_instructions")
    if level is not None and ran != level:
        raise SystemExit(f"asked for the level {level}, the library ran {ran}")
    runs = result["benchmarks"]
    times = collections.defaultdict(list)
    for r in runs:
        if r.get("run_type") == "iteration" and "error_occurred" not in r:
            # a batch's time is divided by its size, counter `matrices`
            times[r["run_name"]].append(r["real_time"] * US[r["time_unit"]] / r.get("matrices", 1.0))
    return times, {r["run_name"]: int(r.get("matrices", 1)) for r in runs if "matrices" in r}


def measure(binary, levels, args):
    """The medians of the alternating rounds: peers {name: us}, ours {level: {name: us}},
    and the large batch's size per benchmark."""
    peers, ours, sizes = collections.defaultdict(list), {lv: collections.defaultdict(list) for lv in levels}, {}
    ours_pattern = "^(" + "|".join(OURS) + ")/"
    for r in range(args.rounds):
        print(f"round {r + 1} of {args.rounds}: peers, " + ", ".join(levels), file=sys.stderr)
        times, _ = run_child(binary, None, "-^CSVD", args)
        for k, v in times.items():
            peers[k] += v
        for level in levels:
            times, size = run_child(binary, level, ours_pattern, args)
            sizes.update(size)
            for k, v in times.items():
                ours[level][k] += v
    median = lambda d: {k: statistics.median(v) for k, v in d.items()}  # noqa: E731
    return median(peers), {lv: median(d) for lv, d in ours.items()}, sizes


def peer_names(peers):
    return sorted({k.split("/")[0] for k in peers})


def fastest(peers, mode, shape):
    """(us, name) of the fastest peer at a shape and mode, or (None, "-")."""
    found = [(t, k.split("/")[0]) for k, t in peers.items() if k.endswith(f"/{mode}/{shape}")]
    return min(found) if found else (None, "-")


def cell(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


def ratio(x, y):
    return None if x is None or y is None else x / y


def level_title(level, levels):
    return f"{level} (default)" if level == levels[0] else level


def peer_tables(peers):
    names = peer_names(peers)
    out = []
    for mode, title in (("UV", "U and V"), ("S", "singular values only")):
        out += [f"Peers, {title}: median µs per call", "",
                "| shape | " + " | ".join(names) + " | fastest |", "|---" * (len(names) + 2) + "|"]
        for s in SHAPES:
            cells = [cell(peers.get(f"{p}/{mode}/{s}")) for p in names]
            best, who = fastest(peers, mode, s)
            out.append(f"| {s} | " + " | ".join(cells) + f" | {cell(best)} {who} |")
        out.append("")
    return out


def ratio_tables(peers, ours, levels):
    out = []
    for routine, mode, title in PANELS:
        unit = "call" if routine == "CSVD" else "matrix, batch of 64"
        out += [f"{title[0].upper() + title[1:]}: median µs per {unit}, fastest peer / ours (above 1: ours is faster)", "",
                "| shape | fastest peer | " + " | ".join(f"{level_title(lv, levels)} | ratio" for lv in levels) + " |",
                "|---" * (2 + 2 * len(levels)) + "|"]
        for s in SHAPES:
            best, who = fastest(peers, mode, s)
            cells = []
            for lv in levels:
                t = ours[lv].get(f"{routine}/{mode}/{s}")
                cells += [cell(t), cell(ratio(best, t))]
            out.append(f"| {s} | {cell(best)} {who} | " + " | ".join(cells) + " |")
        out.append("")
    return out


def factor_table(ours, levels):
    """Each level's speed over AVX2 per matrix: time at AVX2 / time at the level."""
    others = [lv for lv in levels if lv != "AVX2"]
    if "AVX2" not in levels or not others:
        return []
    out = ["Factor of each level over AVX2 per matrix, time at AVX2 / time at the level (above 1: faster than AVX2)",
           "", "| shape | " + " | ".join(f"{lv}: {t}" for lv in others for _, _, t in PANELS[:3]) + " |",
           "|---" * (1 + 3 * len(others)) + "|"]
    for s in SHAPES:
        cells = [cell(ratio(ours["AVX2"].get(f"{r}/{m}/{s}"), ours[lv].get(f"{r}/{m}/{s}")))
                 for lv in others for r, m, _ in PANELS[:3]]
        out.append(f"| {s} | " + " | ".join(cells) + " |")
    return out + [""]


def batch_tables(ours, levels, sizes):
    """The batch over a loop of CSVD at each level: CSVD / batch of 64 and CSVD / large batch."""
    out = []
    for mode, title in (("UV", "U and V"), ("S", "singular values only")):
        large = [sizes.get(f"CSVDBatchLarge/{mode}/{s}") for s in SHAPES]
        out += [f"Batch over a loop of CSVD, {title}: time of CSVD / time per matrix of CSVDBatch, a batch of 64 "
                f"and a large batch leaving the caches ({min(x for x in large if x)} to "
                f"{max(x for x in large if x)} matrices)", "",
                "| shape | " + " | ".join(f"{level_title(lv, levels)}: 64 | large" for lv in levels) + " |",
                "|---" * (1 + 2 * len(levels)) + "|"]
        for s in SHAPES:
            cells = []
            for lv in levels:
                single = ours[lv].get(f"CSVD/{mode}/{s}")
                cells += [cell(ratio(single, ours[lv].get(f"CSVDBatch/{mode}/{s}"))),
                          cell(ratio(single, ours[lv].get(f"CSVDBatchLarge/{mode}/{s}")))]
            out.append(f"| {s} | " + " | ".join(cells) + " |")
        out.append("")
    return out


def summary(peers, ours, levels, measured, factors=None):
    """The README's few lines: where and when, the default level's ratios at a few shapes,
    the batch with U and V at AVX2, and the default level's factor over AVX2 (from
    `factors` where given, as from_page reads them)."""
    top = levels[0]
    avx2 = top != "AVX2" and "AVX2" in levels
    out = [measured.rstrip(".") + f"; ours at {top}, the default (the highest level the processor has)"
           + ("; the column at AVX2 capped by `CSVD_ENABLE_INSTRUCTIONS=AVX2`" if avx2 else "") + ".", "",
           "| shape | " + " | ".join(f"`{r}`, {t.split(', ')[1]}" for r, _, t in PANELS[:3])
           + (" | `CSVDBatch`, U and V, at AVX2 | " + f"{top} / AVX2, batch U and V |" if avx2 else " |"),
           "|---" * (4 + 2 * avx2) + "|"]
    for s in SUMMARY_SHAPES:
        cells = [cell(ratio(fastest(peers, m, s)[0], ours[top].get(f"{r}/{m}/{s}"))) for r, m, _ in PANELS[:3]]
        if avx2:
            cells.append(cell(ratio(fastest(peers, "UV", s)[0], ours["AVX2"].get(f"CSVDBatch/UV/{s}"))))
            key = f"CSVDBatch/UV/{s}"
            cells.append(cell(factors[top].get(key) if factors else ratio(ours["AVX2"].get(key), ours[top].get(key))))
        out.append(f"| {s.replace('x', '×')} | " + " | ".join(cells) + " |")
    return out


# The labelled values of the chart's logarithmic axis: 1, 2, 3, 5 per decade, so that a
# ratio can be read off (matplotlib labels only the powers of ten by default).
CHART_TICKS = [f * 10.0 ** e for e in range(-2, 2) for f in (1, 2, 3, 5)]


def draw_chart(peers, ours, levels, path, measured):
    """Fastest peer / each routine by shape, one panel per mode: a bar per level, a marker
    per peer (at most 1: the fastest is 1); under the title, when and where it was measured."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter
    matplotlib.rcParams["svg.hashsalt"] = "csvd"  # the same run gives the same file
    matplotlib.rcParams["svg.fonttype"] = "none"  # text as text: a smaller file
    names = peer_names(peers)
    fig, axes = plt.subplots(2, 2, figsize=(12, 8), sharey=True)
    x = list(range(len(SHAPES)))
    width = 0.8 / len(levels)
    for ax, (routine, mode, title) in zip(axes.flat, PANELS):
        best = [fastest(peers, mode, s)[0] for s in SHAPES]
        for i, lv in enumerate(levels):
            values = [ratio(b, ours[lv].get(f"{routine}/{mode}/{s}")) or 0 for b, s in zip(best, SHAPES)]
            ax.bar([k - 0.4 + width * (i + 0.5) for k in x], values, width, label=f"ours, {level_title(lv, levels)}")
        for j, p in enumerate(names):
            values = [ratio(b, peers.get(f"{p}/{mode}/{s}")) for b, s in zip(best, SHAPES)]
            ax.plot([k for k, v in zip(x, values) if v], [v for v in values if v], linestyle="none",
                    marker="os^vDP*"[j % 7], markersize=6, markerfacecolor="white", markeredgecolor="black",
                    zorder=3, label=p)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(FixedLocator(CHART_TICKS))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_title(title)
        ax.set_xticks(x, SHAPES)
        ax.grid(axis="y", which="both", alpha=0.3)
    for ax in axes[:, 0]:
        ax.set_ylabel("fastest peer / time (above 1: faster)")
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, frameon=False)
    fig.suptitle("Time of the fastest peer over each routine's, per matrix, one thread\n"
                 + measured.rstrip(".") + f"; default level {levels[0]}")
    fig.tight_layout(rect=(0, 0.1, 1, 0.95))
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)


def from_page(page):
    """The figures of the last run as the results page's section `levels` gives them, for
    the chart and the README's summary without a new run: (levels, peers {name: us}, ours
    {level: {name: us}}, factors {level: {name: time at AVX2 / time at the level}}, rounds,
    the line `Measured ...`). Ours are the times that give the tables' ratios to the fastest
    peer, and the factors are the factor table's, both as the run computed them from its
    unrounded times; a peer's ratio to the fastest comes from the peer tables' rounded times."""
    match = results_page.section_pattern("levels").search(Path(page).read_text(encoding="utf-8"))
    if not match:
        raise SystemExit(f"{page}: no section 'levels'")
    lines = match.group(0).splitlines()[1:-1]
    measured = next((line for line in lines if line.startswith("Measured ")), None)
    rounds = next((int(line.split()[2]) for line in lines if line.startswith("One thread, ")), None)
    if measured is None or rounds is None:
        raise SystemExit(f"{page}: the section 'levels' does not say when it was measured or how many rounds")
    panels = {t[0].upper() + t[1:]: (r, m) for r, m, t in PANELS}
    peer_modes = {"Peers, U and V": "UV", "Peers, singular values only": "S"}
    levels, peers, ours, factors = [], {}, collections.defaultdict(dict), {}
    title, header = None, None
    for line in lines:
        if not line.startswith("|"):
            if line.strip():
                title, header = line.split(":", 1)[0], None
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if header is None:
            header = cells
            continue
        if set(cells[0]) <= set("-"):
            continue
        shape = cells[0]
        if title in panels:
            routine, mode = panels[title]
            # | shape | fastest peer | LEVEL [(default)] | ratio | LEVEL | ratio | ...
            best = float(cells[1].split()[0]) if cells[1] != "-" else None
            for k in range(2, len(header), 2):
                level = header[k].split()[0]
                if level not in levels:
                    levels.append(level)
                if best is not None and cells[k + 1] != "-":
                    # the time that gives the table's ratio, computed from unrounded times
                    ours[level][f"{routine}/{mode}/{shape}"] = best / float(cells[k + 1])
        elif title.startswith("Factor of each level over AVX2"):
            # | shape | LEVEL: batch, U and V | LEVEL: batch, s only | LEVEL: single call, U and V | ...
            for name, value in zip(header[1:], cells[1:]):
                level, what = name.split(": ", 1)
                routine, mode = next((r, m) for r, m, t in PANELS if t == what)
                if value != "-":
                    factors.setdefault(level, {})[f"{routine}/{mode}/{shape}"] = float(value)
        elif title in peer_modes:
            for name, value in zip(header[1:-1], cells[1:-1]):
                if value != "-":
                    peers[f"{name}/{peer_modes[title]}/{shape}"] = float(value)
    if not levels or not peers:
        raise SystemExit(f"{page}: the section 'levels' has no ratio tables or no peer tables")
    return levels, peers, dict(ours), factors, rounds, measured


def goals(peers, ours, levels):
    """The figures the speed work aims at, each with whether this run meets it."""
    top = levels[0]
    lines = []

    def check(what, values, bound):
        worst = min((v, s) for v, s in values if v is not None)
        lines.append(f"{'met' if worst[0] >= bound else 'NOT met'}: {what} >= {bound} (lowest {worst[0]:.2f} at {worst[1]})")

    small = SHAPES[:8]
    for mode, t in (("UV", "U and V"), ("S", "s only")):
        at = lambda shapes, m=mode: [(ratio(fastest(peers, m, s)[0], ours[top].get(f"CSVDBatch/{m}/{s}")), s)  # noqa: E731
                                     for s in shapes]
        check(f"batch {t}, fastest peer / ours up to 8x8", at(small), 3)
        check(f"batch {t} at 16x8", at(["16x8"]), 2)
        check(f"batch {t} at 64x8", at(["64x8"]), 1.5)
    if "AVX2" in levels and top != "AVX2":
        check(f"{top} over AVX2, batch U and V at 4x4, 8x8, 64x8",
              [(ratio(ours["AVX2"].get(f"CSVDBatch/UV/{s}"), ours[top].get(f"CSVDBatch/UV/{s}")), s)
               for s in ("4x4", "8x8", "64x8")], 1.7)
    check("single call U and V, fastest peer / ours up to 8x8",
          [(ratio(fastest(peers, "UV", s)[0], ours[top].get(f"CSVD/UV/{s}")), s) for s in small], 1.5)
    if "SSE2" in levels:
        check("SSE2 level, loop of CSVD / batch of 64, U and V",
              [(ratio(ours["SSE2"].get(f"CSVD/UV/{s}"), ours["SSE2"].get(f"CSVDBatch/UV/{s}")), s) for s in SHAPES],
              1.5)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/release", help="build directory (cmake --preset release)")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", 5)),
                        help="alternating rounds (each: the peers, then every level once)")
    parser.add_argument("--repetitions", type=int, default=int(os.environ.get("REPETITIONS", 1)),
                        help="repetitions of each benchmark in one child, interleaved")
    parser.add_argument("--min-time", default=os.environ.get("MIN_TIME", "0.05"), help="seconds per repetition")
    parser.add_argument("--levels", nargs="+", choices=LEVELS, help="levels to time (default: all the processor has)")
    parser.add_argument("--no-write", action="store_true", help="print only; leave the pages and the chart")
    parser.add_argument("--replot", action="store_true",
                        help="the tables and the chart of the last run again (kept in the build's bench/levels.json)")
    parser.add_argument("--from-page", action="store_true",
                        help="the chart and the README's summary from the results page's tables (no run, no build)")
    parser.add_argument("--check-summary", action="store_true",
                        help="fail unless the README's summary is the one the results page's tables give")
    args = parser.parse_args()
    if args.check_summary:
        levels, peers, ours, factors, _, measured = from_page(results_page.RESULTS)
        want = "\n".join(summary(peers, ours, levels, measured, factors)).strip()
        found = results_page.section_pattern("speed").search(results_page.README.read_text(encoding="utf-8"))
        have = "\n".join(found.group(0).splitlines()[1:-1]).strip() if found else None
        if have != want:
            raise SystemExit(f"{results_page.README}: the speed summary is not the one {results_page.RESULTS} gives; "
                             f"bench/levels.py --from-page writes it:\n{want}")
        print(f"{results_page.README}: the speed summary agrees with {results_page.RESULTS}")
        return
    if not args.no_write:
        results_page.require_sections(results_page.RESULTS, ["levels"])
        results_page.require_sections(results_page.README, ["speed"])
    if args.from_page:
        levels, peers, ours, factors, _, measured = from_page(results_page.RESULTS)
        lines = summary(peers, ours, levels, measured, factors)
        print("\n".join(lines))
        if not args.no_write:
            results_page.replace_section(results_page.README, "speed", "\n".join(lines))
            draw_chart(peers, ours, levels, CHART, measured)
            print(f"\nwritten: {CHART}, the README's summary, from {results_page.RESULTS}", file=sys.stderr)
        return
    saved = Path(args.build) / "bench" / "levels.json"
    if args.replot:
        levels, peers, ours, sizes, args.rounds, measured = json.loads(saved.read_text())
    else:
        levels = args.levels or processor_levels()
        peers, ours, sizes = measure(Path(args.build) / "bench" / "bench_svd", levels, args)
        measured = results_page.measured_here()
        saved.write_text(json.dumps([levels, peers, ours, sizes, args.rounds, measured]))
    head = (f"One thread, {args.rounds} alternating rounds of one build, medians; levels by "
            "`CSVD_ENABLE_INSTRUCTIONS`, the default being the highest the processor has.")
    tables = [head, ""] + ratio_tables(peers, ours, levels) + factor_table(ours, levels) + \
        batch_tables(ours, levels, sizes) + peer_tables(peers)
    print("\n".join(tables))
    print("\n".join(goals(peers, ours, levels)))
    if not args.no_write:
        results_page.replace_section(results_page.RESULTS, "levels", results_page.dated("\n".join(tables), measured))
        results_page.replace_section(results_page.README, "speed", "\n".join(summary(peers, ours, levels, measured)))
        draw_chart(peers, ours, levels, CHART, measured)
        print(f"\nwritten: {results_page.RESULTS}, {CHART}, the README's summary", file=sys.stderr)


if __name__ == "__main__":
    main()
