#!/usr/bin/env python3
"""Prints the table of `scripts/bench` from the JSON results of benchmark programs.

Each program declares its rows (bench/bench_row.h) as custom context entries "vesku_row:<title>" whose
value is "<ours benchmark>\t<field>\t<reference benchmark>\t<field>\t<higher|lower>\t<goal>". With
repetitions (--benchmark_repetitions) the median is read, else the single run.

A program that declares no row gets one line per run with its figure alone (its rate, else its wall
time).

Usage: bench_table.py RESULT.json...
"""

import json
import sys


def figure_of(run, field):
    if field in run:
        return float(run[field])
    # Counters sit at the top level of a run in the JSON output.
    return None


def runs_by_name(document):
    """Run name -> run; medians win over single iterations when repetitions were asked for."""
    runs = {}
    medians = {}
    for run in document.get("benchmarks", []):
        name = run.get("run_name", run.get("name"))
        if run.get("run_type") == "aggregate":
            if run.get("aggregate_name") == "median":
                medians[name] = run
        elif name not in runs:
            runs[name] = run
    runs.update(medians)
    return runs


def time_unit_scale(run, field):
    """real_time and cpu_time are in the run's time unit: give them in nanoseconds."""
    if field not in ("real_time", "cpu_time"):
        return 1.0
    return {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}.get(run.get("time_unit", "ns"), 1.0)


def human(value, field):
    if value is None:
        return "-"
    if field in ("real_time", "cpu_time") or field.endswith("_ns"):
        for limit, unit in ((1e9, "s"), (1e6, "ms"), (1e3, "us")):
            if value >= limit:
                return "%.3g %s" % (value / limit, unit)
        return "%.3g ns" % value
    if field.endswith("bit_per_s"):
        # The counter is already in the unit its name gives (Gbit_per_s: gigabits per second).
        return "%.3g %s/s" % (value, field[: -len("_per_s")])
    suffix = "/s" if field.endswith("per_second") or field.endswith("_per_s") or field.endswith("_Bps") else ""
    unit = "B" if field.startswith("bytes") or field.endswith("_Bps") else ""
    for limit, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= limit:
            return "%.3g %s%s%s" % (value / limit, prefix, unit, suffix)
    return "%.3g %s%s" % (value, unit, suffix)


def main_figure(run):
    """The figure a run is read by: its rate when it has one, else its wall time."""
    for field in ("items_per_second", "bytes_per_second"):
        if field in run:
            return float(run[field]), field
    return float(run["real_time"]) * time_unit_scale(run, "real_time"), "real_time"


def figure_rows(path, runs):
    """A program that declares no row still shows each of its runs' figures (no reference, no goal)."""
    program = path.rsplit("/", 1)[-1].rsplit(".", 1)[0]
    rows = []
    for name in sorted(runs):
        run = runs[name]
        if run.get("error_occurred"):
            rows.append(("%s: %s" % (program, name), None, None, None, 0, run.get("error_message", "skipped")))
            continue
        rows.append(("%s: %s" % (program, name), main_figure(run), None, None, 0, None))
    return rows


def read_rows(paths):
    rows = []
    for path in paths:
        try:
            with open(path) as handle:
                document = json.load(handle)
        except (OSError, ValueError) as error:
            rows.append((path, None, None, None, None, "no results: %s" % error))
            continue
        runs = runs_by_name(document)
        context = document.get("context", {})
        if not any(k.startswith("vesku_row:") for k in context):
            rows.extend(figure_rows(path, runs))
            continue
        for key in sorted(k for k in context if k.startswith("vesku_row:")):
            title = key[len("vesku_row:"):]
            parts = context[key].split("\t")
            if len(parts) != 6:
                rows.append((title, None, None, None, None, "malformed row"))
                continue
            ours_name, ours_field, ref_name, ref_field, better, goal = parts
            goal = float(goal)
            figures = []
            problem = None
            for name, field in ((ours_name, ours_field), (ref_name, ref_field)):
                run = runs.get(name)
                if run is None:
                    problem = problem or "not run: %s" % name
                    figures.append(None)
                elif run.get("error_occurred"):
                    problem = problem or "%s: %s" % (name, run.get("error_message", "skipped"))
                    figures.append(None)
                else:
                    value = figure_of(run, field)
                    if value is None:
                        problem = problem or "%s has no %s" % (name, field)
                    else:
                        value *= time_unit_scale(run, field)
                    figures.append(value)
            ours, reference = figures
            ratio = None
            if ours and reference:
                ratio = ours / reference if better == "higher" else reference / ours
            rows.append((title, (ours, ours_field), (reference, ref_field), ratio, goal, problem))
    return rows


def main(paths):
    rows = read_rows(paths)
    if not rows:
        print("no rows: no benchmark program declared one (bench/README.md)")
        return 0
    table = [("row", "ours", "reference", "ratio", "goal", "")]
    for title, ours, reference, ratio, goal, problem in rows:
        ours_text = human(*ours) if ours else "-"
        ref_text = human(*reference) if reference else "-"
        ratio_text = "%.2f" % ratio if ratio is not None else "-"
        goal_text = (">= %.2f" % goal) if goal else ""
        if problem:
            verdict = problem
        elif goal and ratio is not None:
            verdict = "met" if ratio >= goal else "SHORT"
        else:
            verdict = ""
        table.append((title, ours_text, ref_text, ratio_text, goal_text, verdict))
    widths = [max(len(row[i]) for row in table) for i in range(5)]
    for index, row in enumerate(table):
        cells = [row[0].ljust(widths[0])] + [row[i].rjust(widths[i]) for i in range(1, 5)] + [row[5]]
        print("  ".join(cells).rstrip())
        if index == 0:
            print("  ".join("-" * w for w in widths))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
