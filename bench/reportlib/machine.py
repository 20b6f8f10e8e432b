"""The machine a run was made on, and when."""

import datetime
import os
import platform
import subprocess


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


def cores():
    count = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else count
    return count, usable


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


def kernel():
    return f"Linux {platform.release()} ({platform.machine()})"
