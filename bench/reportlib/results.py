"""Reading the Google Benchmark JSON files of one bench/run: every run of
every benchmark, and per benchmark the median, the lowest and highest value
and the spread of its repetitions."""

import json
import os
import re
import statistics
import sys
from dataclasses import dataclass, field

DECORATION = re.compile(r"^(real_time|manual_time|process_time|[a-z_]+:.*)$")
TIME_SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def plain_name(run_name):
    """The benchmark's name and arguments without min_time:, iterations:,
    real_time and the like."""
    return "/".join(p for p in run_name.split("/") if not DECORATION.match(p))


@dataclass
class Result:
    values: dict  # field -> median across the runs (times in ns)
    runs: list  # one dict of fields per run, in repetition order
    lows: dict = field(default_factory=dict)
    highs: dict = field(default_factory=dict)
    spread: dict = field(default_factory=dict)  # field -> coefficient of variation
    error: str = ""
    label: str = ""

    @property
    def repetitions(self):
        return len(self.runs)


def entry_values(entry):
    values = {k: float(v) for k, v in entry.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}
    scale = TIME_SCALE.get(entry.get("time_unit", "ns"), 1.0)
    for key in ("real_time", "cpu_time"):
        if key in values:
            values[key] *= scale
    return values


def summarise(runs):
    keys = set.intersection(*(set(r) for r in runs)) if runs else set()
    values = {k: statistics.median(r[k] for r in runs) for k in keys}
    lows = {k: min(r[k] for r in runs) for k in keys}
    highs = {k: max(r[k] for r in runs) for k in keys}
    spread = {}
    if len(runs) > 1:
        spread = {k: statistics.pstdev(r[k] for r in runs) / abs(values[k]) for k in keys if values[k]}
    return values, lows, highs, spread


def load_program(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    entries = {}
    for entry in data.get("benchmarks", []):
        entries.setdefault(plain_name(entry.get("run_name", entry["name"])), []).append(entry)
    results = {}
    for name, group in entries.items():
        errors = sorted({e.get("error_message", "error") for e in group if e.get("error_occurred")})
        runs = [e for e in group if e.get("run_type", "iteration") == "iteration" and not e.get("error_occurred")]
        runs.sort(key=lambda e: e.get("repetition_index", 0))
        if not runs:
            # Written with aggregates only: the median stands for the runs.
            runs = [e for e in group if e.get("aggregate_name") == "median" and not e.get("error_occurred")]
        values = [entry_values(e) for e in runs]
        median, lows, highs, spread = summarise(values)
        label = next((e.get("label", "") for e in group if e.get("label")), "")
        results[name] = Result(median, values, lows, highs, spread, "; ".join(errors), label)
    return data.get("context", {}), results


def load_all(directory):
    """(contexts by program, results by "program:benchmark")."""
    contexts, results = {}, {}
    for file in sorted(os.listdir(directory)):
        if not file.endswith(".json"):
            continue
        program = file[:-5]
        try:
            contexts[program], found = load_program(os.path.join(directory, file))
        except (OSError, ValueError, KeyError) as error:
            print(f"report: cannot read {file}: {error}", file=sys.stderr)
            continue
        for name, result in found.items():
            results[f"{program}:{name}"] = result
    return contexts, results
