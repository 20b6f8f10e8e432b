"""A wirekit figure beside its baseline: the values, the ratio of the
medians, the range of the ratios of the runs taken in pairs, and whether an
issue's target is met; and how each is written as text."""

from dataclasses import dataclass
from typing import Optional

from reportlib.results import Result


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
    # time per iteration, lower is better) or "counter:<name>" (lower is
    # better; "counter+:<name>" when higher is better)
    metric: str
    target: Optional[Target] = None
    note: str = ""


def metric_key(metric):
    key = {"bytes": "bytes_per_second", "items": "items_per_second", "time": "real_time"}.get(metric)
    return key if key is not None else metric.split(":", 1)[1]


def lower_is_better(metric):
    return metric == "time" or metric.startswith("counter:")


def speed_ratio(wk, base, metric):
    if wk is None or base is None or wk <= 0 or base <= 0:
        return None
    return base / wk if lower_is_better(metric) else wk / base


def paired_ratios(wk_result, base_result, metric):
    """The ratio of each pair of runs with the same repetition index; of all
    pairs when the counts differ (then the range is the widest possible)."""
    key = metric_key(metric)
    wk = [r[key] for r in wk_result.runs if key in r]
    base = [r[key] for r in base_result.runs if key in r]
    if not wk or not base:
        return []
    pairs = zip(wk, base) if len(wk) == len(base) else ((w, b) for w in wk for b in base)
    return [x for x in (speed_ratio(w, b, metric) for w, b in pairs) if x is not None]


@dataclass
class Row:
    figure: Figure
    wk: Optional[float]
    base: Optional[float]
    ratio: Optional[float]
    ratio_low: Optional[float]
    ratio_high: Optional[float]
    met: Optional[bool]  # None: no target, or not measured
    problem: str
    wk_result: Optional[Result] = None
    base_result: Optional[Result] = None
    setting: str = ""  # a difference of Nagle setting between figure and baseline

    def wk_text(self):
        return with_spread(show(self.wk, self.figure.metric), self.wk_result, self.figure.metric)

    def base_text(self):
        return with_spread(show(self.base, self.figure.metric), self.base_result, self.figure.metric)

    def ratio_text(self):
        if self.ratio is None:
            return "—"
        if self.ratio_low is None or self.ratio_low == self.ratio_high:
            return f"{self.ratio:.2f}"
        return f"{self.ratio:.2f} ({self.ratio_low:.2f}–{self.ratio_high:.2f})"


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
    key = metric_key(figure.metric)
    wk = wk_result.values.get(key) if wk_result else None
    base = base_result.values.get(key) if base_result else None
    ratio = speed_ratio(wk, base, figure.metric)
    low = high = None
    if ratio is not None:
        pairs = paired_ratios(wk_result, base_result, figure.metric)
        if len(pairs) > 1:
            low, high = min(pairs), max(pairs)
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
    return Row(figure, wk, base, ratio, low, high, met, "; ".join(problem), wk_result, base_result)


def verdict(row):
    if row.figure.target is None:
        return "", ""
    if row.met is None:
        return row.figure.target.text, "not measured"
    return row.figure.target.text, ("**yes**" if row.met else "**NO**")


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
    name = metric_key(metric)
    unit = {"_ms_per_2s": " ms", "_ns_per_msg": " ns", "_kib_per_end": " KiB"}
    suffix = next((u for end, u in unit.items() if name.endswith(end)), "")
    return f"{significant(value)}{suffix}"


def with_spread(value_text, result, metric):
    """The value and, where there were repetitions, their spread (the
    coefficient of variation)."""
    if result is None or value_text == "—":
        return value_text
    cv = result.spread.get(metric_key(metric))
    return f"{value_text} ±{cv * 100:.0f} %" if cv is not None else value_text


def table(lines, header, rows):
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    lines.append("")
