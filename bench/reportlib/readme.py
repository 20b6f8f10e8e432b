"""The README's headline table, written from the same run as
bench/results.md and the chart (medians of the runs; the stream figures
from the size sweep that the chart draws), between two marker lines."""

from reportlib.compare import Figure, evaluate, show, table
from reportlib.figures import FOOTPRINTS, HEADLINE

BEGIN = "<!-- bench/run writes the table below; do not edit it by hand -->"
END = "<!-- end of the table that bench/run writes -->"


def headline_lines(results, when, machine):
    lines = [f"From `bench/run` of {when} ({machine}; medians of the runs, the range of the ratios of "
             "paired runs in brackets; ratio = wirekit's speed ÷ the baseline's):", ""]
    body = []
    for label, wirekit, baseline, baseline_label in HEADLINE:
        metric = "bytes" if wirekit.startswith("stream_sizes:") else "time" if wirekit == "parse:BM_CParse" else "items"
        row = evaluate(Figure("", label, wirekit, baseline, metric), results)
        body.append([label, show(row.wk, metric), f"{show(row.base, metric)} {baseline_label}", row.ratio_text()])
    table(lines, ["figure", "wirekit", "baseline", "ratio"], body)
    lines += ["What an idle connection end costs to keep (200 pairs in one process; resident memory and threads "
              "added per end):", ""]
    body = []
    for label, name in FOOTPRINTS:
        r = results.get(name)
        if r is None or r.error or "rss_kib_per_end" not in r.values:
            continue
        body.append([label, f"{r.values['rss_kib_per_end']:.1f} KiB", f"{r.values['threads_per_end']:.3f}"])
    table(lines, ["connection end", "memory", "threads"], body)
    return lines


def update_readme(path, results, when, machine):
    """Replaces the table between the markers; "" or why not."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        return f"cannot read {path}: {error}"
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        return f"{path} has no marker lines for the table"
    block = "\n".join([BEGIN, ""] + headline_lines(results, when, machine) + [END])
    with open(path, "w", encoding="utf-8") as f:
        f.write(text[:start] + block + text[end + len(END):])
    return ""
