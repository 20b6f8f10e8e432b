"""The sections of bench/results.md."""

import os

from reportlib.compare import human_size, show, table, verdict, with_spread
from reportlib.figures import AREAS, FOOTPRINTS, SCALE_CONNECTIONS, SIZE_COMPARISONS, SIZES


def shown(row):
    """The ratio as printed, so that a listed 0.90 is never called "under 0.9"."""
    return round(row.ratio, 2) if row.ratio is not None else None


def write_targets(lines, rows):
    lines.append("## Targets")
    lines.append("")
    target_rows = sorted((r for r in rows if r.figure.target is not None), key=lambda r: r.figure.target.issue)
    table(lines, ["issue", "figure", "wirekit", "baseline", "ratio (range)", "target", "met"], [
        [r.figure.target.issue, r.figure.what, r.wk_text(), r.base_text(), r.ratio_text(), *verdict(r)]
        for r in target_rows])
    met = sum(1 for r in target_rows if r.met)
    missed = sum(1 for r in target_rows if r.met is False)
    unmeasured = sum(1 for r in target_rows if r.met is None)
    lines.append(f"{met} of {len(target_rows)} targets met, {missed} not met"
                 + (f", {unmeasured} not measured in this run" if unmeasured else "") + ".")
    lines.append("")
    return met, missed, unmeasured, len(target_rows)


def describe(row, area_title):
    text = f"**{row.figure.what}** ({area_title.get(row.figure.area, row.figure.area)}): "
    if row.ratio is not None:
        text += (f"{row.ratio_text()} of its baseline ({show(row.wk, row.figure.metric)} against "
                 f"{show(row.base, row.figure.metric)})")
    else:
        text += show(row.wk, row.figure.metric)
    if row.met is False:
        text += f"; target {row.figure.target.text} **not met**"
    elif row.met:
        text += f"; target {row.figure.target.text} met"
    if row.setting:
        text += f" ({row.setting})"
    return text


def write_behind(lines, rows):
    """Every figure where wirekit is slower than its baseline or misses a
    target, each size-sweep comparison folded into one line."""
    lines.append("## Where wirekit is behind")
    lines.append("")
    lines.append("Every figure below its baseline (ratio under 1) or short of its target. Ratios from 0.9 to 1 "
                 "are within the spread of a run on a shared machine and are listed apart.")
    lines.append("")
    area_title = dict(AREAS)
    single = [r for r in rows if r.figure.area != "stream_sizes"]
    clear = [r for r in single if r.met is False or (r.ratio is not None and shown(r) < 0.9)]
    close = [r for r in single if r not in clear and r.ratio is not None and shown(r) < 1.0]
    unmeasured = [r for r in rows if r.figure.target is not None and r.met is None]
    for r in sorted(clear, key=lambda r: r.ratio if r.ratio is not None else -1):
        lines.append("- " + describe(r, area_title))
    by_key = {(r.figure.wirekit, r.figure.baseline): r for r in rows if r.figure.area == "stream_sizes"}
    swept = False
    for family, bench, raw, raw_label in SIZE_COMPARISONS:
        sized = [(size, by_key.get((f"stream_sizes:{bench}/{size}", f"stream_sizes:{raw}/{size}"))) for size in SIZES]
        slow = [(size, r) for size, r in sized if r is not None and r.ratio is not None and shown(r) < 0.9]
        if slow:
            swept = True
            worst = min(slow, key=lambda sr: sr[1].ratio)
            lines.append(f"- **{family} against {raw_label}** (size sweep): under 0.9 at "
                         + ", ".join(f"{human_size(size)} ({r.ratio:.2f})" for size, r in slow)
                         + f"; worst {worst[1].ratio_text()} at {human_size(worst[0])} "
                         f"({show(worst[1].wk, 'bytes')} against {show(worst[1].base, 'bytes')})")
    if close:
        lines.append("- Within 10 %, slightly behind: " + "; ".join(
            f"{r.figure.what} {r.ratio:.2f}" for r in sorted(close, key=lambda r: r.ratio)))
    for r in unmeasured:
        lines.append(f"- Not measured: **{r.figure.what}** (target {r.figure.target.text}): {r.problem or 'no value'}")
    if not (clear or close or unmeasured or swept):
        lines.append("Nowhere in this run: every figure with a baseline is within 10 % or ahead, and every "
                     "target is met.")
    lines.append("")


def write_area(lines, area, title, rows, results, contexts, failed):
    area_rows = [r for r in rows if r.figure.area == area]
    known = {r.figure.wirekit for r in area_rows} | {r.figure.baseline for r in area_rows if r.figure.baseline}
    others = sorted(n for n in results if n.split(":", 1)[0] == area and n not in known
                    and not any(n in (r.figure.wirekit, r.figure.baseline) for r in rows))
    lines.append(f"## {title}")
    lines.append("")
    if area not in contexts:
        lines.append(f"bench_{area} did not produce results in this run"
                     + (" (it failed; see build/bench/" + area + ".log)." if area in failed else "."))
        lines.append("")
        return
    if area_rows:
        table(lines, ["figure", "wirekit", "baseline", "ratio (range)", "target", "met", "notes"], [
            [r.figure.what, r.wk_text(), r.base_text(), r.ratio_text(), *verdict(r),
             "; ".join(x for x in (r.figure.note, r.setting, r.problem) if x)] for r in area_rows])
    if others:
        lines.append("Other figures of this program, with no declared baseline:")
        lines.append("")
        table(lines, ["benchmark", "time per iteration", "throughput", "note"], [
            [f"`{n.split(':', 1)[1]}`", show(results[n].values.get("real_time"), "time"),
             show(results[n].values.get("bytes_per_second"), "bytes") if "bytes_per_second" in results[n].values
             else show(results[n].values.get("items_per_second"), "items"),
             results[n].error or results[n].label] for n in others])


def busy(result):
    """The server thread's share of one core while it served."""
    if result is None:
        return None
    rate = result.values.get("items_per_second")
    cpu = result.values.get("rx_cpu_ns_per_msg")
    return rate * cpu / 1e9 if rate and cpu else None


def write_scale_table(lines, by_key, suffix):
    body = []
    for n in SCALE_CONNECTIONS:
        rate = by_key.get((f"nettext:BM_TextListenerScale{suffix}/{n}", "items"))
        cpu = by_key.get((f"nettext:BM_TextListenerScale{suffix}/{n}", "counter:rx_cpu_ns_per_msg"))
        if rate is None or cpu is None:
            continue
        b_wk, b_raw = busy(rate.wk_result), busy(rate.base_result)
        body.append([n, rate.wk_text(), rate.base_text(), rate.ratio_text(), cpu.wk_text(), cpu.base_text(),
                     cpu.ratio_text(),
                     f"{b_wk:.2f} / {b_raw:.2f}" if b_wk is not None and b_raw is not None else "—"])
    table(lines, ["connections", "listener", "raw epoll server", "ratio (range)", "listener, per message",
                  "raw, per message", "ratio (raw ÷ listener)", "busy (listener / raw)"], body)


def write_scale(lines, title, rows, results):
    lines.append(f"## {title}")
    lines.append("")
    lines.append("### One listener thread, many connections")
    lines.append("")
    lines.append("The text listener and every node it accepts on one message thread, against a raw epoll server "
                 "on one thread (one 64 KiB receive per readiness event, messages handed on where they lie). Both "
                 "are fed by the same plain client sockets (at most 6 sender threads, each sending to its share of "
                 "the connections in turn, one 101-byte send per message, Nagle as the node has it) without pause, "
                 "and both call the same per-message function (a sequence check and a count). **busy** is the "
                 "server thread's processor time over the wall time: a server well below 1.00 is not saturated "
                 "(its senders hold it back), so its messages/s understate what it could do, and its processor "
                 "time per message is the figure to compare. The runs fall into two regimes, for either server: a fast "
                 "one, in which the server and every sender keep a processor each and never wait, and a slow one, in "
                 "which the senders spend most of their time waiting in send for room and the server's processor "
                 "time per message about doubles (the clients' segments carry as many messages in both). Which one "
                 "a run lands in moves its figures by up to five times; the medians say which regime most runs of "
                 "each server fell into, and the ranges show both.")
    lines.append("")
    by_key = {(r.figure.wirekit, r.figure.metric): r for r in rows if r.figure.area == "scale"}
    write_scale_table(lines, by_key, "")
    lines.append("The same servers fed by clients that send 32 messages (3,232 bytes) per call: every read then "
                 "finds many messages whatever the timing, so there is one regime, and where **busy** is near 1.00 "
                 "the messages/s are the server's own. What is left between the two is each server's own cost per "
                 "message: for the listener a string made for each message, the reads out of its read-ahead and "
                 "one notification per message; for the raw server a scan of the bytes where they lie.")
    lines.append("")
    write_scale_table(lines, by_key, "Batched")

    lines.append("### Memory and threads per idle connection")
    lines.append("")
    lines.append("200 connected pairs of each kind, both ends in one process, left idle; the growth of the "
                 "process's resident memory, of its heap in use and of its thread count, per connection end (one "
                 "object). A connection between two processes costs this once in each. Kernel socket memory is "
                 "not included.")
    lines.append("")
    body = []
    for label, name in FOOTPRINTS:
        r = results.get(name)
        if r is None or r.error:
            body.append([label, "—", "—", "—", r.error if r else "not in this run"])
            continue

        def value(key, unit, result=r):
            v = result.values.get(key)
            return with_spread(f"{v:.1f} {unit}".rstrip(), result, f"counter:{key}") if v is not None else "—"

        threads = r.values.get("threads_per_end")
        body.append([label, value("rss_kib_per_end", "KiB"), value("heap_kib_per_end", "KiB"),
                     f"{threads:.3f}" if threads is not None else "—",
                     f"{400 * threads:.0f}" if threads is not None else "—"])
    table(lines, ["connection end", "resident memory", "heap in use", "threads", "threads for 200 pairs"], body)

    lines.append("### Record size")
    lines.append("")
    lines.append("The ratios of the size sweep below (wirekit ÷ raw TCP doing the same work; range over paired "
                 "runs):")
    lines.append("")
    sweep = {(r.figure.wirekit, r.figure.baseline): r for r in rows if r.figure.area == "stream_sizes"}
    body = []
    for size in SIZES:
        cells = [human_size(size)]
        for _, bench, raw, _ in SIZE_COMPARISONS:
            r = sweep.get((f"stream_sizes:{bench}/{size}", f"stream_sizes:{raw}/{size}"))
            cells.append(r.ratio_text() if r else "—")
        body.append(cells)
    table(lines, ["record"] + [f"{family} / {label}" for family, _, _, label in SIZE_COMPARISONS], body)


def write_sizes(lines, title, rows, chart, chart_problem):
    lines.append(f"## {title}")
    lines.append("")
    lines.append("Each family beside raw TCP doing the same work, over 127.0.0.1, a fixed volume per iteration "
                 "(256 KiB for the ping-pongs, 4 MiB for the streams, at least 4 records). MB/s; ratio = wirekit "
                 "÷ raw, with the range of the ratios of paired runs. CNetStream's Receive never blocks, so its "
                 "benchmark polls it (yielding between polls) where the raw ping-pong sleeps in recv; two shapes: "
                 "bursts (all records of an iteration queued with Send at once, then taken by the same thread, "
                 "so every burst pays its first record's copy in and its last record's copy out in line with the "
                 "wire) and steady (the sender keeps at most two records unanswered, the receiver takes them on "
                 "its own thread as the raw far end does, at least 32 records an iteration); the wire still "
                 "carries one record per token. "
                 "The steady shape has a second raw baseline, the ping-pong with the stream's hand-offs: the "
                 "application's record copied into a queued block that a sending thread puts on the wire, each "
                 "record read into a block by a receiving thread that answers it, and copied out by the "
                 "receiving application on a thread of its own, so that its bytes change threads as the "
                 "stream's do; the gap between the two raw baselines is what those hand-offs cost here. "
                 "CNetStream2's raw reader takes as much per receive as the stream does (256 KiB below 16 KiB "
                 "records, one record a call from 16 KiB up), acknowledges at once when it has emptied "
                 "the queue and counts once per record, as the stream does. CKSocketStream's first raw baseline "
                 "makes the stream's calls (4096-byte pieces, all but a block's last marked as followed by more), "
                 "its second one send and one receive call per block.")
    lines.append("")
    if chart_problem:
        lines.append(f"(No chart: {chart_problem}.)")
    else:
        lines.append(f"![throughput against record size]({os.path.basename(chart)})")
    lines.append("")
    by_key = {(r.figure.wirekit, r.figure.baseline): r for r in rows if r.figure.area == "stream_sizes"}
    header = ["record"]
    previous = None
    for family, _, _, raw_label in SIZE_COMPARISONS:
        header += ([] if family == previous else [family]) + [raw_label, "ratio"]
        previous = family
    body = []
    for size in SIZES:
        cells = [human_size(size)]
        previous = None
        for family, bench, raw, _ in SIZE_COMPARISONS:
            r = by_key.get((f"stream_sizes:{bench}/{size}", f"stream_sizes:{raw}/{size}"))
            mark = ""
            if r and r.figure.target is not None and r.met is not None:
                mark = " ✓" if r.met else " ✗"
            if family != previous:
                cells.append(r.wk_text() if r else "—")
            cells += [r.base_text() if r else "—", (r.ratio_text() + mark) if r else "—"]
            previous = family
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
