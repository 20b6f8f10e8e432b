#!/usr/bin/env python3
"""Turns the Google Benchmark JSON files of bench/run into bench/results.md
(every wirekit figure beside its baseline, the ratio and the target of its
issue) and bench/throughput.png (throughput against record size, drawn by
gnuplot). Standard library only.

    python3 bench/report.py --input build/bench --markdown bench/results.md \
        --chart bench/throughput.png [--mode quick|full] [--failed name ...]
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
from dataclasses import dataclass
from typing import Optional

# --- what is compared with what ---------------------------------------------------

# A target of an issue. kind:
#   "ratio"  the ratio (wirekit speed / baseline speed) is at least `value`
#   "faster" the ratio is above 1
#   "max"    wirekit's own figure is at most `value` (in the metric's unit:
#            nanoseconds for "time", the counter's unit for "counter:")
#   "runs"   the benchmark ran to the end without reporting an error (it
#            checks its own delivery and fails otherwise)
@dataclass
class Target:
    kind: str
    value: float = 0.0
    text: str = ""
    issue: int = 0


@dataclass
class Figure:
    area: str
    what: str
    wirekit: str  # "program:benchmark" (run name without min_time:, real_time, ...)
    baseline: Optional[str]
    # "bytes" (bytes_per_second), "items" (items_per_second), "time" (real
    # time per iteration, lower is better) or "counter:<name>" (lower is better)
    metric: str
    target: Optional[Target] = None
    note: str = ""


AREAS = [
    ("platform", "Message threads (issue 2)"),
    ("sockets", "Event-driven sockets (issue 3)"),
    ("parse", "Property messages (issue 4)"),
    ("nettext", "Text messages (issue 5)"),
    ("ksocket", "Blocking streams (issue 6)"),
    ("netstream2", "Event stream, CNetStream2 (issue 8)"),
    ("netstream", "Record stream, CNetStream (issue 11)"),
    ("zmq", "ZeroMQ as a second baseline (issue 9)"),
    ("stream_sizes", "Throughput against record size (issue 9)"),
]

IDLE_CPU_MS = 20.0  # "about 0": at most 1 % of one core over the 2 s

FIGURES = [
    Figure("platform", "Posted message round trip between two message threads",
           "platform:BM_PostedMessageRoundTrip", "platform:BM_MutexConditionRoundTrip", "time",
           note="baseline: mutex + condition variable hand-off"),
    Figure("platform", "Processor time of 100 idle message threads over 2 s",
           "platform:BM_IdleMessageThreadsCpu", None, "counter:cpu_ms_per_2s",
           Target("max", IDLE_CPU_MS, f"about 0 (read as ≤ {IDLE_CPU_MS:g} ms)", 2)),

    Figure("sockets", "64 KiB units through CSocket Send/Receive",
           "sockets:BM_CSocketStream64KiB", "sockets:BM_RawStream64KiB", "bytes",
           Target("ratio", 0.8, "≥ 0.8 of raw", 3), note="baseline: raw send/recv"),
    Figure("sockets", "100-byte units, peek then consume in OnReceive",
           "sockets:BM_PeekThenConsume100B", "sockets:BM_RawReadLoop100B", "bytes",
           Target("ratio", 0.8, "≥ 0.8 of raw", 3), note="baseline: raw loop reading 64 KiB at a time"),
    Figure("sockets", "100-byte units, peek then consume (same shape)",
           "sockets:BM_PeekThenConsume100B", "sockets:BM_RawUnitByUnit100B", "bytes",
           note="baseline: raw loop reading one 100-byte unit per recv; no target of its own"),

    Figure("parse", "Encode + decode + typed read, 10 properties + nested (vs nlohmann::json)",
           "parse:BM_CParse", "parse:BM_NlohmannJson", "time",
           Target("faster", 1.0, "faster than nlohmann::json", 4)),
    Figure("parse", "Encode + decode + typed read, 10 properties + nested (vs RapidJSON)",
           "parse:BM_CParse", "parse:BM_RapidJson", "time",
           Target("faster", 1.0, "faster than RapidJSON", 4)),
    Figure("parse", "Decode of a 1 MiB line of short properties",
           "parse:BM_CParseDecode1MiB", None, "bytes"),

    Figure("nettext", "100-byte texts over one connection (messages/s)",
           "nettext:BM_TextNodeMessages", "nettext:BM_RawTcpMessages", "items",
           Target("ratio", 0.8, "≥ 0.8 of raw", 5),
           note="baseline: one send per zero-terminated message, reader in large chunks"),
    Figure("nettext", "1000 connections × 100 messages on one listener thread (messages/s)",
           "nettext:BM_ThousandConnectionsOneThread/1000/100", None, "items",
           Target("runs", 0, "every message once and in order", 5)),

    Figure("ksocket", "1 MiB blocks through a CKSocketStream pair",
           "ksocket:BM_StreamBlocks", "ksocket:BM_RawTcpBlocks", "bytes",
           Target("ratio", 0.9, "≥ 0.9 of raw", 6), note="baseline: raw 4096-byte send/recv"),
    Figure("ksocket", "Processor time of 50 idle connected streams over 2 s",
           "ksocket:BM_IdleStreamsCpu/50", None, "counter:cpu_ms_per_2s",
           Target("max", IDLE_CPU_MS, f"about 0 (read as ≤ {IDLE_CPU_MS:g} ms)", 6)),

    Figure("netstream2", "64 KiB records, client to server",
           "netstream2:BM_NetStream2Records", "netstream2:BM_RawTcpRecords", "bytes",
           Target("ratio", 0.8, "≥ 0.8 of raw", 8),
           note="baseline: 64 KiB writes, one receive ≤ 64 KiB per readiness event"),
    Figure("netstream2", "Posted user message to its OnMsgUser1 callback",
           "netstream2:BM_NetStream2UserMessageRoundTrip", None, "time"),

    Figure("netstream", "1 KiB records through a CNetStream pair (records/s)",
           "netstream:Pair", "netstream:RawPingPong", "items",
           Target("ratio", 0.8, "≥ 0.8 of the raw ping-pong", 11),
           note="baseline: 1 KiB out, 4 bytes back, one in flight, TCP_NODELAY"),
    Figure("netstream", "One record sent to an idle sender holding a token",
           "netstream:IdleSenderLatency", None, "time",
           Target("max", 1e6, "under 1 ms", 11)),

    Figure("zmq", "1 KiB round trip: CNetStream record + token vs ZeroMQ REQ/REP",
           "netstream:Pair", "zmq:BM_ZmqReqRepRoundTrip/1024", "items"),
    Figure("zmq", "100-byte messages: CNetTextNode vs ZeroMQ PUSH/PULL",
           "nettext:BM_TextNodeMessages", "zmq:BM_ZmqPushPull", "items"),
]

# The size sweep: family label -> (benchmark, raw baseline benchmark, raw label).
SIZE_FAMILIES = [
    ("CNetStream", "BM_SizeNetStream", "BM_SizeRawPingPong", "raw ping-pong"),
    ("CNetStream2", "BM_SizeNetStream2", "BM_SizeRawEpollStream", "raw stream, epoll reader"),
    ("CKSocketStream", "BM_SizeKSocketStream", "BM_SizeRawBlockStream", "raw stream, blocking 4 KiB pieces"),
]
SIZES = [64, 256, 1024, 4096, 16 << 10, 64 << 10, 256 << 10, 1 << 20]
# The sizes at which an issue's own target applies to the same shape; shown
# as cross-checks beside the issue's own benchmark.
SIZE_TARGETS = {
    ("CNetStream", 1024): Target("ratio", 0.8, "≥ 0.8 of raw (cross-check of issue 11)", 11),
    ("CNetStream2", 64 << 10): Target("ratio", 0.8, "≥ 0.8 of raw (cross-check of issue 8)", 8),
    ("CKSocketStream", 1 << 20): Target("ratio", 0.9, "≥ 0.9 of raw (cross-check of issue 6)", 6),
}


def size_figures():
    figures = []
    for family, bench, raw, raw_label in SIZE_FAMILIES:
        for size in SIZES:
            figures.append(Figure(
                "stream_sizes", f"{family}, {human_size(size)} records",
                f"stream_sizes:{bench}/{size}", f"stream_sizes:{raw}/{size}", "bytes",
                SIZE_TARGETS.get((family, size)), note=f"baseline: {raw_label}"))
    return figures


# --- reading the results ------------------------------------------------------------

DECORATION = re.compile(r"^(real_time|manual_time|process_time|[a-z_]+:.*)$")


def plain_name(run_name):
    """The benchmark's name and arguments without min_time:, iterations:,
    real_time and the like."""
    return "/".join(p for p in run_name.split("/") if not DECORATION.match(p))


@dataclass
class Result:
    values: dict  # metric field -> value (time in ns)
    repetitions: int
    spread: dict  # metric field -> coefficient of variation across repetitions
    error: str = ""
    label: str = ""


TIME_SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def entry_values(entry):
    values = {}
    for key, value in entry.items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            values[key] = float(value)
    scale = TIME_SCALE.get(entry.get("time_unit", "ns"), 1.0)
    for key in ("real_time", "cpu_time"):
        if key in values:
            values[key] *= scale
    return values


def median_values(runs):
    keys = set.intersection(*(set(v) for v in runs))
    return {k: statistics.median(v[k] for v in runs) for k in keys}


def load_program(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for entry in data.get("benchmarks", []):
        runs.setdefault(plain_name(entry.get("run_name", entry["name"])), []).append(entry)
    results = {}
    for name, entries in runs.items():
        errors = [e.get("error_message", "error") for e in entries if e.get("error_occurred")]
        medians = [e for e in entries if e.get("run_type") == "aggregate" and e.get("aggregate_name") == "median"]
        iterations = [e for e in entries if e.get("run_type", "iteration") == "iteration" and not e.get("error_occurred")]
        label = next((e.get("label", "") for e in entries if e.get("label")), "")
        # Several entries under one name (repetitions, or one benchmark
        # registered in turns): the median of each value across them.
        if medians:
            values = median_values([entry_values(e) for e in medians])
            count = sum(int(e.get("repetitions", 1)) for e in medians)
        elif iterations:
            values = median_values([entry_values(e) for e in iterations])
            count = len(iterations)
        else:
            values, count = {}, 0
            iterations = []
        cvs = [e for e in entries if e.get("run_type") == "aggregate" and e.get("aggregate_name") == "cv"]
        if cvs:
            # Fractions already: no time-unit scaling.
            spread = median_values([{k: float(v) for k, v in e.items() if isinstance(v, (int, float))
                                     and not isinstance(v, bool)} for e in cvs])
        elif len(iterations) > 1:
            runs = [entry_values(e) for e in iterations]
            spread = {k: statistics.pstdev(v[k] for v in runs) / abs(values[k])
                      for k in values if values[k]}
        else:
            spread = {}
        results[name] = Result(values, count, spread, "; ".join(sorted(set(errors))), label)
    return data.get("context", {}), results


def load_all(directory):
    contexts, results = {}, {}
    for file in sorted(os.listdir(directory)):
        if file.endswith(".json"):
            program = file[:-5]
            try:
                contexts[program], found = load_program(os.path.join(directory, file))
            except (OSError, ValueError, KeyError) as error:
                print(f"report: cannot read {file}: {error}", file=sys.stderr)
                continue
            for name, result in found.items():
                results[f"{program}:{name}"] = result
    return contexts, results


# --- numbers as text ----------------------------------------------------------------

def human_size(n):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def significant(x):
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def metric_key(metric):
    key = {"bytes": "bytes_per_second", "items": "items_per_second", "time": "real_time"}.get(metric)
    return key if key is not None else metric.split(":", 1)[1]


def metric_value(result, metric):
    return result.values.get(metric_key(metric))


def with_spread(value_text, result, metric):
    """The value and, where there were repetitions, their spread (the
    coefficient of variation)."""
    if result is None or value_text == "—":
        return value_text
    cv = result.spread.get(metric_key(metric))
    return f"{value_text} ±{cv * 100:.0f} %" if cv is not None else value_text


def show(value, metric):
    if value is None:
        return "—"
    if metric == "bytes":
        return f"{significant(value / 1e6)} MB/s"
    if metric == "items":
        if value >= 1e6:
            return f"{significant(value / 1e6)} M/s"
        if value >= 1e3:
            return f"{significant(value / 1e3)} k/s"
        return f"{significant(value)} /s"
    if metric == "time":
        for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
            if value >= scale:
                return f"{significant(value / scale)} {unit}"
        return f"{significant(value)} ns"
    unit = " ms" if metric.endswith("_ms_per_2s") else ""
    return f"{significant(value)}{unit}"


def lower_is_better(metric):
    return metric == "time" or metric.startswith("counter:")


# --- evaluating the figures -----------------------------------------------------------

@dataclass
class Row:
    figure: Figure
    wk: Optional[float]
    base: Optional[float]
    ratio: Optional[float]
    met: Optional[bool]  # None: no target, or not measured
    problem: str
    wk_result: Optional[Result] = None
    base_result: Optional[Result] = None
    setting: str = ""  # a difference of Nagle setting between figure and baseline

    def wk_text(self):
        return with_spread(show(self.wk, self.figure.metric), self.wk_result, self.figure.metric)

    def base_text(self):
        return with_spread(show(self.base, self.figure.metric), self.base_result, self.figure.metric)


def evaluate(figure, results):
    problem = []
    wk_result = results.get(figure.wirekit)
    base_result = results.get(figure.baseline) if figure.baseline else None
    if wk_result is None:
        problem.append(f"{figure.wirekit} not in the results")
    elif wk_result.error:
        problem.append(f"{figure.wirekit}: {wk_result.error}")
    if figure.baseline and base_result is None:
        problem.append(f"{figure.baseline} not in the results")
    elif base_result is not None and base_result.error:
        problem.append(f"{figure.baseline}: {base_result.error}")
    wk = metric_value(wk_result, figure.metric) if wk_result else None
    base = metric_value(base_result, figure.metric) if base_result else None
    ratio = None
    if wk is not None and base is not None and wk > 0 and base > 0:
        ratio = base / wk if lower_is_better(figure.metric) else wk / base
    met = None
    target = figure.target
    if target is not None:
        if target.kind == "ratio" and ratio is not None:
            met = ratio >= target.value
        elif target.kind == "faster" and ratio is not None:
            met = ratio > 1.0
        elif target.kind == "max" and wk is not None:
            met = wk <= target.value
        elif target.kind == "runs" and wk_result is not None:
            met = not wk_result.error and wk is not None
    return Row(figure, wk, base, ratio, met, "; ".join(problem), wk_result, base_result)


def verdict(row):
    if row.figure.target is None:
        return "", ""
    if row.met is None:
        return row.figure.target.text, "not measured"
    return row.figure.target.text, ("**yes**" if row.met else "**NO**")


def ratio_text(row):
    if row.ratio is None:
        return "—"
    return f"{row.ratio:.2f}"


# --- the chart ------------------------------------------------------------------------

CHART_SERIES = [
    # (title, benchmark, colour, dash)
    ("CNetStream", "BM_SizeNetStream", "#1f77b4", "solid"),
    ("raw ping-pong", "BM_SizeRawPingPong", "#1f77b4", "dash"),
    ("CNetStream2", "BM_SizeNetStream2", "#d62728", "solid"),
    ("raw stream, epoll reader", "BM_SizeRawEpollStream", "#d62728", "dash"),
    ("CKSocketStream", "BM_SizeKSocketStream", "#2ca02c", "solid"),
    ("raw stream, blocking 4 KiB", "BM_SizeRawBlockStream", "#2ca02c", "dash"),
]


def write_chart(results, chart, work_dir, machine_line):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return "gnuplot is not installed (bench/run installs gnuplot-nox); no chart drawn"
    data_path = os.path.join(work_dir, "throughput.dat")
    rows = 0
    with open(data_path, "w", encoding="utf-8") as f:
        f.write("# bytes " + " ".join(s[1] for s in CHART_SERIES) + "  (MB/s, ? = missing)\n")
        for size in SIZES:
            cells = []
            for _, bench, _, _ in CHART_SERIES:
                result = results.get(f"stream_sizes:{bench}/{size}")
                value = metric_value(result, "bytes") if result and not result.error else None
                cells.append(f"{value / 1e6:.3f}" if value else "?")
            rows += any(c != "?" for c in cells)
            f.write(f"{size} " + " ".join(cells) + "\n")
    if rows == 0:
        return "no size-sweep results (bench_stream_sizes did not run); no chart drawn"
    tics = ", ".join(f'"{human_size(s)}" {s}' for s in SIZES)
    plots = ", \\\n  ".join(
        f"'{data_path}' using 1:{i + 2} with linespoints title '{title}' "
        f"lc rgb '{colour}' lw 2 pt 7 ps 0.8 dt {1 if dash == 'solid' else 2}"
        for i, (title, _, colour, dash) in enumerate(CHART_SERIES))
    script = f"""
set output '{chart}'
set datafile missing '?'
set title "Throughput against record size over 127.0.0.1 (solid: wirekit, dashed: raw TCP of the same shape)\\n{machine_line}" noenhanced
set xlabel 'record size'
set ylabel 'MB/s (10^6 bytes per second)'
set logscale x 2
set logscale y 10
set xtics ({tics})
set grid xtics ytics mytics
set key outside right center box noenhanced
plot {plots}
"""
    script_path = os.path.join(work_dir, "throughput.gp")
    last_error = ""
    for terminal in ("pngcairo size 1200,700 font 'sans,10'", "png size 1200,700"):
        with open(script_path, "w", encoding="utf-8") as f:
            f.write(f"set terminal {terminal}\n{script}")
        run = subprocess.run([gnuplot, script_path], capture_output=True, text=True)
        if run.returncode == 0:
            return ""
        last_error = run.stderr.strip().splitlines()[-1:] or ["failed"]
    return f"gnuplot failed: {last_error[0]}"


# --- the machine ------------------------------------------------------------------------

def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def memory_gib():
    try:
        with open("/proc/meminfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return f"{int(line.split()[1]) / (1 << 20):.1f} GiB"
    except OSError:
        pass
    return "unknown"


def compiler():
    try:
        run = subprocess.run(["g++", "--version"], capture_output=True, text=True)
        return run.stdout.splitlines()[0] if run.returncode == 0 else "unknown"
    except OSError:
        return "unknown"


# --- the report ---------------------------------------------------------------------------

def table(lines, header, rows):
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    lines.append("")


def run_date(contexts):
    """When the benchmarks ran: the start of the earliest program, else now."""
    dates = []
    for context in contexts.values():
        try:
            dates.append(datetime.datetime.fromisoformat(context["date"]))
        except (KeyError, ValueError):
            pass
    when = min(dates) if dates else datetime.datetime.now(datetime.timezone.utc)
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def nagle_note(contexts):
    context = contexts.get("stream_sizes", {})
    settings = {k[len("nodelay_"):]: v for k, v in context.items() if k.startswith("nodelay_")}
    if not settings:
        return ""
    parts = ", ".join(f"{name}: TCP_NODELAY {'on' if value == '1' else 'off'}" for name, value in sorted(settings.items()))
    return parts


# The Nagle setting that the raw baseline of an issue's own benchmark uses
# (read from its source), to compare with the one the library's stream
# really has (read by bench_stream_sizes from its socket).
BASELINE_NODELAY = {
    "ksocket:BM_StreamBlocks": ("ksocket", "0", "stream_sizes:BM_SizeKSocketStream/1048576"),
    "netstream:Pair": ("netstream", "1", "stream_sizes:BM_SizeNetStream/1024"),
    "netstream2:BM_NetStream2Records": ("netstream2", "0", "stream_sizes:BM_SizeNetStream2/65536"),
}


def setting_notes(contexts, rows):
    """A note for each figure whose baseline runs with another Nagle
    setting than the stream itself, pointing at the same-setting figure."""
    context = contexts.get("stream_sizes", {})
    ratios = {r.figure.wirekit: r.ratio for r in rows}
    notes = {}
    for figure, (family, baseline, same) in BASELINE_NODELAY.items():
        actual = context.get(f"nodelay_{family}")
        if actual is None or actual == baseline:
            continue
        on = lambda v: "on" if v == "1" else "off"
        same_ratio = ratios.get(same)
        notes[figure] = (f"**the stream has TCP_NODELAY {on(actual)}, this baseline {on(baseline)}**; with the same "
                         f"setting (size sweep, same record size) the ratio is "
                         + (f"{same_ratio:.2f}" if same_ratio is not None else "not known"))
    return notes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", default="build/bench")
    parser.add_argument("--markdown", default="bench/results.md")
    parser.add_argument("--chart", default="bench/throughput.png")
    parser.add_argument("--mode", default="full")
    parser.add_argument("--failed", nargs="*", default=[])
    parser.add_argument("--retried", nargs="*", default=[])
    args = parser.parse_args()

    contexts, results = load_all(args.input)
    figures = FIGURES + size_figures()
    rows = [evaluate(f, results) for f in figures]
    notes = setting_notes(contexts, rows)
    for r in rows:
        if r.figure.wirekit in notes and r.figure.area != "zmq":
            r.setting = notes[r.figure.wirekit]
    now = run_date(contexts)
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    machine_line = f"{cpu_model()}, {cores} cores, Linux {platform.release()}, {now}"
    if nagle_note(contexts):
        machine_line += f"\\n{nagle_note(contexts)} (raw TCP copies each)"
    chart_problem = write_chart(results, os.path.abspath(args.chart), args.input, machine_line)

    lines = ["# wirekit benchmark results", ""]
    lines.append(f"Written by `bench/run{' --quick' if args.mode == 'quick' else ''}` from a run that began {now}. "
                 "Every figure and its baseline come from the same run on the same machine.")
    lines.append("")
    lines.append("## Machine")
    lines.append("")
    loads = {p: c.get("load_avg") for p, c in contexts.items() if c.get("load_avg")}
    load_text = ", ".join(f"{p} {l[0]:.1f}" for p, l in sorted(loads.items())) or "unknown"
    table(lines, ["", ""], [
        ["CPU", cpu_model()],
        ["Cores", f"{cores} ({usable} usable by this process)"],
        ["Memory", memory_gib()],
        ["Kernel", f"Linux {platform.release()} ({platform.machine()})"],
        ["Compiler", f"{compiler()}, release preset (-O3)"],
        ["Load average (1 min) as each program started", load_text],
    ])

    lines.append("## How to read the tables")
    lines.append("")
    lines.append("- **ratio** is wirekit's speed over the baseline's: above 1 wirekit is faster, below 1 it is "
                 "behind. For throughputs it is wirekit ÷ baseline; for times per operation, baseline ÷ wirekit.")
    counts = {}
    for name, result in results.items():
        counts.setdefault(result.repetitions, []).append(name)
    usual = max(counts, key=lambda c: len(counts[c])) if counts else 0
    unusual = sorted({n.split(":", 1)[0] for c, names in counts.items() if c != usual for n in names})
    lines.append(f"- Each figure is the median of its runs: {usual} per benchmark in this run"
                 + (f" (other counts, fixed in code or run in turns, in {', '.join(unusual)})" if unusual else "")
                 + ". ±x % is their spread (coefficient of variation)"
                 + ("; a quick run has a single short run of most benchmarks, so no spread is known and "
                    "20 % either way is ordinary" if args.mode == "quick" else "") + ".")
    lines.append("- Loopback TCP on a shared machine: other work on it (see the load average above) moves the "
                 "numbers, and ratios near a target can land on either side from one run to the next. Each "
                 "baseline ran in the same program, close in time to its figure.")
    note = nagle_note(contexts)
    if note:
        lines.append(f"- Nagle: the library's own stream sockets were read as ({note}); the raw baselines of "
                     "the size sweep copy that setting. The raw ping-pong of `bench_netstream` sets TCP_NODELAY "
                     "on both ends, as issue 11 asks.")
    lines.append(f"- A target \"about 0\" of processor time is read here as at most {IDLE_CPU_MS:g} ms "
                 "over the 2 s (1 % of one core).")
    lines.append("")

    # Summary of targets.
    lines.append("## Targets")
    lines.append("")
    target_rows = sorted((r for r in rows if r.figure.target is not None), key=lambda r: r.figure.target.issue)
    table(lines, ["issue", "figure", "wirekit", "baseline", "ratio", "target", "met"], [
        [r.figure.target.issue, r.figure.what, r.wk_text(), r.base_text(),
         ratio_text(r), *verdict(r)] for r in target_rows])
    met = sum(1 for r in target_rows if r.met)
    missed = sum(1 for r in target_rows if r.met is False)
    unmeasured = sum(1 for r in target_rows if r.met is None)
    lines.append(f"{met} of {len(target_rows)} targets met, {missed} not met"
                 + (f", {unmeasured} not measured in this run" if unmeasured else "") + ".")
    lines.append("")
    write_behind_section(lines, rows)

    # One table per area.
    for area, title in AREAS:
        area_rows = [r for r in rows if r.figure.area == area]
        known = {r.figure.wirekit for r in area_rows} | {r.figure.baseline for r in area_rows if r.figure.baseline}
        others = sorted(n for n in results if n.split(":", 1)[0] == area and n not in known)
        if area == "stream_sizes":
            write_size_section(lines, title, rows, results, args.chart, chart_problem)
            continue
        lines.append(f"## {title}")
        lines.append("")
        present = [r for r in area_rows if not (r.wk is None and r.base is None and r.problem)]
        if area not in contexts:
            lines.append(f"bench_{area} did not produce results in this run"
                         + (" (it failed; see build/bench/" + area + ".log)." if area in args.failed else "."))
            lines.append("")
            continue
        table(lines, ["figure", "wirekit", "baseline", "ratio", "target", "met", "notes"], [
            [r.figure.what, r.wk_text(), r.base_text(), ratio_text(r),
             *verdict(r), "; ".join(x for x in (r.figure.note, r.setting, r.problem) if x)] for r in area_rows])
        if len(present) < len(area_rows):
            lines.append("A dash: the benchmark named in the notes is not in this run's results.")
            lines.append("")
        if others:
            lines.append("Other figures of this program, with no declared baseline:")
            lines.append("")
            table(lines, ["benchmark", "time per iteration", "throughput", "note"], [
                [f"`{n.split(':', 1)[1]}`", show(results[n].values.get("real_time"), "time"),
                 show(results[n].values.get("bytes_per_second"), "bytes") if "bytes_per_second" in results[n].values
                 else show(results[n].values.get("items_per_second"), "items"),
                 results[n].error or results[n].label] for n in others])

    if args.retried:
        lines.append("## Programs that hung and were run again")
        lines.append("")
        for name in sorted(set(args.retried)):
            lines.append(f"- bench_{name}: stopped at the time limit of bench/run and started again; "
                         "the figures above are from its last try.")
        lines.append("")

    if args.failed:
        lines.append("## Programs that failed")
        lines.append("")
        for name in args.failed:
            lines.append(f"- bench_{name} (exit status non-zero or time limit; its output is in build/bench/{name}.log)")
        lines.append("")

    with open(args.markdown, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip() + "\n")
    print(f"report: wrote {args.markdown}" + (f" and {args.chart}" if not chart_problem else f"; {chart_problem}"))
    print(f"report: {met} of {len(target_rows)} targets met, {missed} not met, {unmeasured} not measured")


def write_behind_section(lines, rows):
    """Every figure where wirekit is slower than its baseline or misses a
    target, the size sweep folded into one line per family."""
    lines.append("## Where wirekit is behind")
    lines.append("")
    lines.append("Every figure below its baseline (ratio under 1) or short of its target. Ratios from 0.9 to 1 "
                 "are within the spread of a run on a shared machine and are listed apart.")
    lines.append("")
    area_title = dict(AREAS)
    single = [r for r in rows if r.figure.area != "stream_sizes"]
    # Judged on the ratio as printed, so that a listed 0.90 is never called "under 0.9".
    def shown(r):
        return round(r.ratio, 2) if r.ratio is not None else None
    clear = [r for r in single if r.met is False or (r.ratio is not None and shown(r) < 0.9)]
    close = [r for r in single if r not in clear and r.ratio is not None and shown(r) < 1.0]
    unmeasured = [r for r in rows if r.figure.target is not None and r.met is None]

    def describe(r):
        text = f"**{r.figure.what}** ({area_title.get(r.figure.area, r.figure.area)}): "
        if r.ratio is not None:
            text += (f"{r.ratio:.2f} of its baseline ({show(r.wk, r.figure.metric)} against "
                     f"{show(r.base, r.figure.metric)})")
        else:
            text += show(r.wk, r.figure.metric)
        if r.met is False:
            text += f"; target {r.figure.target.text} **not met**"
        elif r.met:
            text += f"; target {r.figure.target.text} met"
        if r.setting:
            text += f" ({r.setting})"
        return text

    for r in sorted(clear, key=lambda r: r.ratio if r.ratio is not None else -1):
        lines.append("- " + describe(r))
    for family, bench, _, raw_label in SIZE_FAMILIES:
        by_size = {r.figure.wirekit: r for r in rows if r.figure.area == "stream_sizes"}
        sized = [(size, by_size.get(f"stream_sizes:{bench}/{size}")) for size in SIZES]
        slow = [(size, r) for size, r in sized if r is not None and r.ratio is not None and shown(r) < 0.9]
        if slow:
            worst = min(slow, key=lambda sr: sr[1].ratio)
            lines.append(f"- **{family} against {raw_label}** (size sweep): under 0.9 at "
                         + ", ".join(f"{human_size(size)} ({r.ratio:.2f})" for size, r in slow)
                         + f"; worst {worst[1].ratio:.2f} at {human_size(worst[0])} "
                         f"({show(worst[1].wk, 'bytes')} against {show(worst[1].base, 'bytes')})")
    if close:
        lines.append("- Within 10 %, slightly behind: " + "; ".join(
            f"{r.figure.what} {r.ratio:.2f}" for r in sorted(close, key=lambda r: r.ratio)))
    for r in unmeasured:
        lines.append(f"- Not measured: **{r.figure.what}** (target {r.figure.target.text}): {r.problem or 'no value'}")
    if not (clear or close or unmeasured) and not any(
            r.ratio is not None and shown(r) < 0.9 for r in rows if r.figure.area == "stream_sizes"):
        lines.append("Nowhere in this run: every figure with a baseline is within 10 % or ahead, and every "
                     "target is met.")
    lines.append("")


def write_size_section(lines, title, rows, results, chart, chart_problem):
    lines.append(f"## {title}")
    lines.append("")
    lines.append("Each family beside raw TCP of the same shape, over 127.0.0.1, a fixed volume per iteration "
                 "(256 KiB for the ping-pongs, 4 MiB for the streams, at least 4 records). "
                 "MB/s; ratio = wirekit ÷ raw. CNetStream's Receive never blocks, so its benchmark polls it "
                 "(yielding between polls) where the raw ping-pong sleeps in recv; all records of an iteration "
                 "are queued with Send at once, and the wire still carries one record per token.")
    lines.append("")
    if chart_problem:
        lines.append(f"(No chart: {chart_problem}.)")
    else:
        lines.append(f"![throughput against record size]({os.path.basename(chart)})")
    lines.append("")
    by_key = {r.figure.wirekit: r for r in rows if r.figure.area == "stream_sizes"}
    header = ["record"]
    for family, _, _, raw_label in SIZE_FAMILIES:
        header += [family, raw_label, "ratio"]
    body = []
    for size in SIZES:
        cells = [human_size(size)]
        for family, bench, _, _ in SIZE_FAMILIES:
            r = by_key.get(f"stream_sizes:{bench}/{size}")
            mark = ""
            if r and r.figure.target is not None and r.met is not None:
                mark = " ✓" if r.met else " ✗"
            cells += [r.wk_text() if r else "—", r.base_text() if r else "—",
                      (ratio_text(r) + mark) if r else "—"]
        body.append(cells)
    table(lines, header, body)
    lines.append("✓/✗: the size at which an issue's own target applies to the same shape "
                 "(cross-check; the issue's own benchmark is in its section above).")
    lines.append("")
    problems = [r for r in rows if r.figure.area == "stream_sizes" and r.problem]
    for r in problems:
        lines.append(f"- {r.figure.what}: {r.problem}")
    if problems:
        lines.append("")


if __name__ == "__main__":
    main()
