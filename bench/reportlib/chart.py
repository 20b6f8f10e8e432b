"""bench/throughput.png, drawn by gnuplot: throughput against record size
for every stream family and its raw baselines (median of the runs, bars from
the lowest to the highest run), and below it the ratios to raw TCP on a
linear axis (ratio of the medians, bars over the ratios of paired runs)."""

import os
import shutil
import subprocess

from reportlib.compare import evaluate, human_size
from reportlib.figures import SIZE_COMPARISONS, SIZES
from reportlib.compare import Figure

SERIES = [
    # (title, benchmark, colour, dash type)
    ("CNetStream, bursts", "BM_SizeNetStream", "#1f77b4", 1),
    ("CNetStream, steady", "BM_SizeNetStreamSteady", "#17becf", 1),
    ("raw ping-pong", "BM_SizeRawPingPong", "#1f77b4", 2),
    ("raw ping-pong, the stream's hand-offs", "BM_SizeRawHandOff", "#17becf", 2),
    ("CNetStream2", "BM_SizeNetStream2", "#d62728", 1),
    ("raw stream, epoll reader", "BM_SizeRawEpollStream", "#d62728", 2),
    ("CKSocketStream", "BM_SizeKSocketStream", "#2ca02c", 1),
    ("raw, same 4 KiB calls", "BM_SizeRawBlockStream", "#2ca02c", 2),
    ("raw, whole-block calls", "BM_SizeRawWholeBlocks", "#2ca02c", 3),
]
RATIO_STYLE = {  # (benchmark, baseline benchmark) -> (colour, dash type)
    ("BM_SizeNetStream", "BM_SizeRawPingPong"): ("#1f77b4", 1),
    ("BM_SizeNetStreamSteady", "BM_SizeRawPingPong"): ("#17becf", 1),
    ("BM_SizeNetStreamSteady", "BM_SizeRawHandOff"): ("#17becf", 2),
    ("BM_SizeNetStream2", "BM_SizeRawEpollStream"): ("#d62728", 1),
    ("BM_SizeKSocketStream", "BM_SizeRawBlockStream"): ("#2ca02c", 1),
    ("BM_SizeKSocketStream", "BM_SizeRawWholeBlocks"): ("#2ca02c", 3),
}


def quoted(text):
    """The text inside a single-quoted gnuplot string, where a quote is doubled."""
    return text.replace("'", "''")


def cell(value):
    return f"{value:.4f}" if value is not None else "?"


def write_data(results, path):
    """Throughputs in MB/s: median, lowest, highest per series. Returns the
    number of sizes with any value."""
    rows = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write("# bytes, then per series median low high (MB/s; ? = missing): "
                + " ".join(s[1] for s in SERIES) + "\n")
        for size in SIZES:
            cells = []
            for _, bench, _, _ in SERIES:
                r = results.get(f"stream_sizes:{bench}/{size}")
                ok = r is not None and not r.error and "bytes_per_second" in r.values
                for source in ("values", "lows", "highs"):
                    cells.append(cell(getattr(r, source)["bytes_per_second"] / 1e6 if ok else None))
            rows += any(c != "?" for c in cells)
            f.write(f"{size} " + " ".join(cells) + "\n")
    return rows


def write_ratios(results, path):
    with open(path, "w", encoding="utf-8") as f:
        f.write("# bytes, then per comparison ratio low high: "
                + " ".join(f"{c[1]}/{c[2]}" for c in SIZE_COMPARISONS) + "\n")
        for size in SIZES:
            cells = []
            for _, bench, raw, _ in SIZE_COMPARISONS:
                row = evaluate(Figure("", "", f"stream_sizes:{bench}/{size}", f"stream_sizes:{raw}/{size}",
                                      "bytes"), results)
                low = row.ratio_low if row.ratio_low is not None else row.ratio
                high = row.ratio_high if row.ratio_high is not None else row.ratio
                cells += [cell(row.ratio), cell(low), cell(high)]
            f.write(f"{size} " + " ".join(cells) + "\n")


def write_chart(results, chart, work_dir, machine_line):
    """Draws the chart; returns "" or why there is none."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return "gnuplot is not installed (Debian's gnuplot-nox); no chart drawn"
    data = os.path.join(work_dir, "throughput.dat")
    ratios = os.path.join(work_dir, "ratios.dat")
    if write_data(results, data) == 0:
        return "no size-sweep results (bench_stream_sizes did not run); no chart drawn"
    write_ratios(results, ratios)
    tics = ", ".join(f'"{human_size(s)}" {s}' for s in SIZES)
    top = ", \\\n  ".join(
        f"'{data}' using 1:{2 + 3 * i}:{3 + 3 * i}:{4 + 3 * i} with yerrorlines title '{quoted(title)}' "
        f"lc rgb '{colour}' lw 2 pt 7 ps 0.6 dt {dash}"
        for i, (title, _, colour, dash) in enumerate(SERIES))
    # Each comparison a little to the side of the others, so that the bars
    # of one size do not hide each other.
    bottom = ", \\\n  ".join(
        f"'{ratios}' using ($1*{1.06 ** (i - 2):.4f}):{2 + 3 * i}:{3 + 3 * i}:{4 + 3 * i} with yerrorlines "
        f"title '{quoted(family + ' / ' + label)}' lc rgb '{RATIO_STYLE[bench, raw][0]}' lw 2 pt 7 ps 0.6 dt {RATIO_STYLE[bench, raw][1]}"
        for i, (family, bench, raw, label) in enumerate(SIZE_COMPARISONS))
    script = f"""
set output '{chart}'
set datafile missing '?'
set multiplot layout 2,1 title "Stream families against raw TCP doing the same work, over 127.0.0.1\\n{machine_line}" noenhanced
set lmargin 12
set rmargin 4
set logscale x 2
set xtics ({tics})
set xrange [48:11e6]
set grid xtics ytics mytics
set key below horizontal maxcols 4 box noenhanced
set title "Throughput (median of the runs; bars: lowest to highest run). Solid: wirekit; dashed, dotted: raw TCP" noenhanced
set ylabel 'MB/s (10^6 bytes per second)'
set logscale y 10
plot {top}
set title "wirekit / raw TCP against record size (ratio of the medians; bars: ratios of paired runs). Above 1: wirekit faster" noenhanced
unset logscale y
set ylabel 'ratio'
set yrange [0:*]
set arrow from graph 0, first 1 to graph 1, first 1 nohead lc rgb 'black' dt 3
plot {bottom}
unset multiplot
"""
    script_path = os.path.join(work_dir, "throughput.gp")
    last_error = ""
    for terminal in ("pngcairo size 1300,1200 font 'sans,10'", "png size 1300,1200"):
        with open(script_path, "w", encoding="utf-8") as f:
            f.write(f"set terminal {terminal}\n{script}")
        run = subprocess.run([gnuplot, script_path], capture_output=True, text=True)
        if run.returncode == 0:
            return ""
        last_error = (run.stderr.strip().splitlines() or ["failed"])[-1]
    return f"gnuplot failed: {last_error}"
