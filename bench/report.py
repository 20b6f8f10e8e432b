#!/usr/bin/env python3
"""Turns the Google Benchmark JSON files of bench/run into bench/results.md
(every wirekit figure beside its baseline, the ratio with its range and the
target of its issue, and how cost grows with connections, idle connections
and record size), bench/throughput.png (throughput and ratio to raw TCP
against record size, drawn by gnuplot) and, when asked, the README's
headline table. Standard library only; the chart needs Debian's gnuplot-nox.

    python3 bench/report.py --input build/bench --markdown bench/results.md \\
        --chart bench/throughput.png [--readme README.md] [--mode quick|full] \\
        [--cpus LIST] [--failed name ...] [--retried name ...]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from reportlib import machine  # noqa: E402
from reportlib.chart import write_chart  # noqa: E402
from reportlib.compare import evaluate, table  # noqa: E402
from reportlib.figures import AREAS, FIGURES, IDLE_CPU_MS, parse_line_figures, scale_figures, size_figures  # noqa: E402
from reportlib.readme import update_readme  # noqa: E402
from reportlib.results import load_all  # noqa: E402
from reportlib.sections import write_area, write_behind, write_scale, write_sizes, write_targets  # noqa: E402

# The raw ping-pong of bench_netstream sets TCP_NODELAY, as issue 11 asks,
# whatever the stream has; every other raw baseline copies the setting of
# the library's own connection, read at run time.
FIXED_NODELAY = {"netstream:Pair": ("netstream", "1", "stream_sizes:BM_SizeNetStream/1024")}


def nodelay_settings(contexts):
    found = {}
    for context in contexts.values():
        for key, value in context.items():
            if key.startswith("nodelay_"):
                found[key[len("nodelay_"):]] = value
    return found


def nagle_note(contexts):
    settings = nodelay_settings(contexts)
    return ", ".join(f"{name}: TCP_NODELAY {'on' if value == '1' else 'off'}"
                     for name, value in sorted(settings.items()))


def setting_notes(contexts, rows):
    """A note for each figure whose baseline runs with another Nagle
    setting than the library itself, pointing at the same-setting figure."""
    settings = nodelay_settings(contexts)
    ratios = {r.figure.wirekit: r.ratio for r in rows}
    notes = {}
    for figure, (family, baseline, same) in FIXED_NODELAY.items():
        actual = settings.get(family)
        if actual is None or actual == baseline:
            continue

        def on(v):
            return "on" if v == "1" else "off"
        same_ratio = ratios.get(same)
        notes[figure] = (f"**the stream has TCP_NODELAY {on(actual)}, this baseline {on(baseline)}**; with the same "
                         f"setting (size sweep, same record size) the ratio is "
                         + (f"{same_ratio:.2f}" if same_ratio is not None else "not known"))
    return notes


def write_header(lines, args, contexts, results, now):
    lines += ["# wirekit benchmark results", ""]
    lines.append(f"Written by `bench/run{' --quick' if args.mode == 'quick' else ''}` from a run that began {now}. "
                 "Every figure and its baseline come from the same run on the same machine.")
    lines.append("")
    lines += ["## Machine", ""]
    loads = {p: c.get("load_avg") for p, c in contexts.items() if c.get("load_avg")}
    load_text = ", ".join(f"{p} {v[0]:.1f}" for p, v in sorted(loads.items())) or "unknown"
    count, usable = machine.cores()
    table(lines, ["", ""], [
        ["CPU", machine.cpu_model()],
        ["Cores", f"{count} ({usable} usable by this process)"],
        ["Pinned", f"every program to cores {args.cpus} (taskset)" if args.cpus else "no (the scheduler's choice)"],
        ["Memory", machine.memory_gib()],
        ["Kernel", machine.kernel()],
        ["Compiler", f"{machine.compiler()}, release preset (-O3)"],
        ["TLS library (as loaded by bench_tls)", contexts.get("tls", {}).get("tls_library", "not recorded")],
        ["Load average (1 min) as each program started", load_text],
    ])
    lines += ["## How to read the tables", ""]
    lines.append("- **ratio** is wirekit's speed over the baseline's: above 1 wirekit is faster, below 1 it is "
                 "behind. For throughputs it is wirekit ÷ baseline; for times per operation, baseline ÷ wirekit. "
                 "It is the ratio of the two medians; in brackets the lowest and highest ratio of the runs taken "
                 "in pairs (the i-th run of each).")
    counts = {}
    for name, result in results.items():
        counts.setdefault(result.repetitions, []).append(name)
    usual = max(counts, key=lambda c: len(counts[c])) if counts else 0
    unusual = sorted({n.split(":", 1)[0] for c, names in counts.items() if c != usual for n in names})
    lines.append(f"- Each figure is the median of its runs: {usual} per benchmark in this run"
                 + (f" (other counts, fixed in code, in {', '.join(unusual)})" if unusual else "")
                 + ", interleaved in random order. ±x % is their spread (coefficient of variation)"
                 + ("; a quick run has a single short run of most benchmarks, so no spread is known and "
                    "20 % either way is ordinary" if args.mode == "quick" else "") + ".")
    lines.append("- Loopback TCP on a shared machine: other work on it (see the load average above; other "
                 "builds and test runs may share the machine) moves the numbers, and ratios near a target can "
                 "land on either side from one run to the next.")
    note = nagle_note(contexts)
    if note:
        lines.append(f"- Nagle: the library's own sockets were read as ({note}); every raw baseline copies that "
                     "setting, except the raw ping-pong of `bench_netstream`, which sets TCP_NODELAY on both ends "
                     "as issue 11 asks.")
    lines.append("- A raw baseline does the same work as the library: the same Nagle setting, flags and bytes per "
                 "call, and the same per-message or per-record work in the receiver. A ratio far above 1 against "
                 "raw TCP would mean that they do not.")
    lines.append(f"- A target \"about 0\" of processor time is read here as at most {IDLE_CPU_MS:g} ms "
                 "over the 2 s (1 % of one core).")
    lines.append("")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", default="build/bench")
    parser.add_argument("--markdown", default="bench/results.md")
    parser.add_argument("--chart", default="bench/throughput.png")
    parser.add_argument("--readme", default="")
    parser.add_argument("--mode", default="full")
    parser.add_argument("--cpus", default="")
    parser.add_argument("--failed", nargs="*", default=[])
    parser.add_argument("--retried", nargs="*", default=[])
    args = parser.parse_args()

    contexts, results = load_all(args.input)
    rows = [evaluate(f, results) for f in FIGURES + scale_figures() + size_figures() + parse_line_figures()]
    notes = setting_notes(contexts, rows)
    for r in rows:
        if r.figure.wirekit in notes and r.figure.area != "zmq":
            r.setting = notes[r.figure.wirekit]
    now = machine.run_date(contexts)
    count, _ = machine.cores()
    machine_line = f"{machine.cpu_model()}, {count} cores, {machine.kernel()}, {now}"
    if args.cpus:
        machine_line += f", pinned to cores {args.cpus}"
    chart_problem = write_chart(results, os.path.abspath(args.chart), args.input, machine_line)

    lines = []
    write_header(lines, args, contexts, results, now)
    met, missed, unmeasured, targets = write_targets(lines, rows)
    write_behind(lines, rows)
    for area, title in AREAS:
        if area == "stream_sizes":
            write_sizes(lines, title, rows, args.chart, chart_problem)
        elif area == "scale":
            write_scale(lines, title, rows, results)
        else:
            write_area(lines, area, title, rows, results, contexts, args.failed)
    # A program that no figure names yet still shows what it measured.
    named = {area for area, _ in AREAS} | {"footprint"}
    for program in sorted(set(contexts) - named):
        write_area(lines, program, f"bench_{program}", rows, results, contexts, args.failed)

    if args.retried:
        lines += ["## Programs that hung and were run again", ""]
        for name in sorted(set(args.retried)):
            lines.append(f"- bench_{name}: stopped at the time limit of bench/run and started again; "
                         "the figures above are from its last try.")
        lines.append("")
    if args.failed:
        lines += ["## Programs that failed", ""]
        for name in args.failed:
            lines.append(f"- bench_{name} (exit status non-zero or time limit; its output is in build/bench/{name}.log)")
        lines.append("")

    with open(args.markdown, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip() + "\n")
    readme_problem = ""
    if args.readme:
        cpu = machine.cpu_model().split()[0:2]
        readme_problem = update_readme(args.readme, results, now,
                                       f"{count}-core {' '.join(cpu)}, loopback, shared machine"
                                       + (f", pinned to cores {args.cpus}" if args.cpus else ""))
    print(f"report: wrote {args.markdown}" + (f" and {args.chart}" if not chart_problem else f"; {chart_problem}")
          + (f"; README: {readme_problem}" if readme_problem else (f" and {args.readme}" if args.readme else "")))
    print(f"report: {met} of {targets} targets met, {missed} not met, {unmeasured} not measured")


if __name__ == "__main__":
    main()
