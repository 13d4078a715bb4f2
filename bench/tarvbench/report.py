"""The run's table: the figures, the targets they are held against, and
where a round trip's time goes; as markdown (for bench/results/ and
docs/benchmarks.md) and as plain text (for the terminal)."""
import re

UNITS = {"us": "µs", "rt/s": "rt/s", "pages/s": "pages/s"}
BEGIN = "<!-- bench:table:begin -->"
END = "<!-- bench:table:end -->"


def _number(value):
    if value is None:
        return "–"
    if abs(value) >= 100:
        return "{:,.0f}".format(value)
    if abs(value) >= 10:
        return "%.1f" % value
    return "%.2f" % value


def _rows(run):
    for name, group in run["groups"].items():
        result = group["result"]
        for row in result.get("rows", []):
            yield name, group, row


def _by_key(run):
    return {row["key"]: row for _, _, row in _rows(run) if "p50" in row}


def targets(run):
    """The goals the figures are held against: (name, measured text, goal,
    met: True/False/None when a side is missing)."""
    rows = _by_key(run)
    found = []

    def value(key, field="p50"):
        row = rows.get(key)
        return row.get(field) if row else None

    def ratio(top, bottom, field="p50"):
        a, b = value(top, field), value(bottom, field)
        return a / b if a is not None and b else None

    def measured(top, r):
        if top not in rows:
            return "not built"
        if not rows[top]["count"]:
            return "every page failed"
        return None if r is None else "%.2f×" % r

    def at_least_one(top, r):
        if top in rows and not rows[top]["count"]:
            return False
        return None if r is None else r >= 1

    r = ratio("python_1", "protocol")
    found.append(("fig. 1 / fig. 3 protocol floor (p50, 1 thread)", None if r is None else "%.2f×" % r,
                  "≤ 1.25×", None if r is None else r <= 1.25))
    a, b = value("python_1"), value("native_1")
    binding = a - b if a is not None and b is not None else None
    found.append(("binding cost: fig. 1 − fig. 2 (p50)", None if binding is None else "%.1f µs" % binding,
                  "< 10 µs", None if binding is None else binding < 10))
    r = ratio("snapshot_python", "freshmap")
    found.append(("fig. 5: 4 MiB snapshot (Python) / fresh 4 MiB mapping + copy", None if r is None else
                  "%.2f×" % r, "< 3×", None if r is None else r < 3))
    r = ratio("fetch_bridge", "fetch_pycurl", "total_rate")
    found.append(("fig. 6: FetchBridge / pycurl pages per second (whole run)",
                  measured("fetch_bridge", r), "≥ 1×", at_least_one("fetch_bridge", r)))
    def goal(label, top, bottom, least, field="total_rate"):
        r = ratio(top, bottom, field)
        if top in rows and not rows[top]["count"]:
            met = False
        else:
            met = None if r is None else r >= least
        found.append((label, measured(top, r), "≥ %g×" % least, met))

    for kind, label in (("dom", "DOM"), ("snapshot", "snapshot")):
        goal("fig. 7 (%s): RenderBridge, headless shell / full chromium, pages per second" % label,
             "render_bridge_%s_shell" % kind, "render_bridge_%s_full" % kind, 4)
        goal("fig. 7 (%s): RenderBridge / playwright-core, both on the headless shell, pages per second" % label,
             "render_bridge_%s_shell" % kind, "playwright_%s_shell" % kind, 1.5)
    cpu = value("cpu_per_rt_16")
    found.append(("fig. 1: processor time per round trip, client + server, 16 threads",
                  None if cpu is None else "%.0f µs" % cpu, "≤ 325 µs", None if cpu is None else cpu <= 325))
    for c in (16, 256):
        goal("fig. 9, C = %d: FetchBridge / pycurl pages per second" % c, "crawl9_bridge_%d" % c,
             "crawl9_pycurl_%d" % c, 0.95)
    for c in (256, 1024):
        goal("fig. 9, C = %d: FetchBridge / Scrapy's downloader pages per second" % c, "crawl9_bridge_%d" % c,
             "crawl9_scrapy_%d" % c, 3)
    return found


def context_ratios(run):
    """Further comparisons, for reading the figures (no goals)."""
    rows = _by_key(run)
    pairs = [("fig. 2 / fig. 3 protocol floor", "native_1", "protocol"),
             ("fig. 1 / fig. 3 wake-up ping-pong", "python_1", "pingpong"),
             ("fig. 1 / fig. 4 http.client to nginx", "python_1", "http_client"),
             ("fig. 2 / fig. 4 libcurl to nginx", "native_1", "libcurl"),
             ("fig. 2 at log level INFO / WARN", "native_1", "native_1_warn"),
             ("fig. 5: 4 MiB snapshot (native) / fresh mapping + copy", "snapshot_native", "freshmap"),
             ("fig. 5: 4 MiB snapshot (native) / protocol floor with 4 MiB", "snapshot_native", "snapshot_protocol"),
             ("fig. 5: 4 MiB snapshot (native) / 4 MiB memcpy", "snapshot_native", "memcpy"),
             ("fig. 2 rate: 16 threads / 4 threads", "native_16", "native_4"),
             ("fig. 6: FetchBridge pages/s / fig. 1 round trips/s at 16 threads (script engine)", "fetch_bridge",
              "python_16")]
    whole = [("fig. 7 (DOM): playwright-core, headless shell / full chromium", "playwright_dom_shell",
              "playwright_dom_full"),
             ("fig. 7 (DOM): RenderBridge / playwright-core, both on full chromium", "render_bridge_dom_full",
              "playwright_dom_full"),
             ("fig. 7 (snapshot): RenderBridge / playwright-core, both on full chromium",
              "render_bridge_snapshot_full", "playwright_snapshot_full"),
             ("fig. 9, C = 1024: FetchBridge / pycurl", "crawl9_bridge_1024", "crawl9_pycurl_1024"),
             ("fig. 9, C = 16: FetchBridge / Scrapy's downloader", "crawl9_bridge_16", "crawl9_scrapy_16")]
    out = []
    for label, top, bottom in pairs:
        if top in rows and bottom in rows and rows[top]["p50"] and rows[bottom]["p50"]:
            out.append((label, rows[top]["p50"] / rows[bottom]["p50"]))
    for label, top, bottom in whole:
        if top in rows and bottom in rows and rows[top].get("total_rate") and rows[bottom].get("total_rate"):
            out.append((label + " (whole-run pages per second)", rows[top]["total_rate"] / rows[bottom]["total_rate"]))
    return out


def crawl9_lines(run):
    """Fig. 9's own table: rate, memory and processor time of each side."""
    group = run["groups"].get("crawl9")
    if not group or "error" in group["result"]:
        return []
    rows = [r for r in group["result"].get("rows", []) if "concurrency" in r]
    if not rows:
        return []
    mib = 1024.0 * 1024.0
    lines = ["", "Fig. 9: a crawl of %d pages that each answer after %d ms (slow_site.py in its own process; "
             "foreign load %s). Resident memory at the peak (process and descendants, sampled every 50 ms); "
             "processor time per page over the pass (/proc/<pid>/stat); \"busy\" is the processor time of "
             "client, server and site together over the pass's wall time, in processors (the machine has %d):" % (
                 group["result"]["pages"], group["result"]["delay_ms"], _load_text(group), run["machine"]["cores"]),
             "",
             "| C | crawler | pages/s | ideal C / 100 ms | errors | client peak MiB | server peak MiB | "
             "client µs/page | server µs/page | site µs/page | busy |",
             "|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in rows:
        per = r.get("cpu_us_per_page", {})
        peak = r.get("rss_peak_bytes", {})
        ideal = r["concurrency"] / 0.1

        def cell(value, scale=1.0):
            return "–" if value is None else _number(value / scale)
        lines.append("| %d | %s | %s | %s | %d | %s | %s | %s | %s | %s | %s |" % (
            r["concurrency"], r["label"].split(",")[0], cell(r.get("total_rate")), _number(ideal), r["errors"],
            cell(peak.get("client"), mib), cell(peak.get("server"), mib) if "server" in peak else "–",
            cell(per.get("client")), cell(per.get("server")), cell(per.get("site")), cell(r.get("busy_cores"))))
    return lines


def _render_cpu(cpu):
    """Fig. 7's processor time per page, when measured."""
    if not cpu:
        return ""
    if "server" in cpu:
        return "; processor time per page: server with its Chromium %s ms, client %s ms" % (
            _number(cpu["server"]), _number(cpu.get("client")))
    return "; processor time per page: node with its Chromium %s ms" % _number(cpu["client"])


def _load_text(group):
    text = "%.2f" % group["foreign"]
    if group["attempts"] > 1:
        text += " (%d runs)" % group["attempts"]
    if group["disturbed"]:
        text += " disturbed"
    return text


def _header(run):
    m = run["machine"]
    return ("Run of %s on %s (%s), %d cores, %.1f GiB memory, Linux %s; commit %s; %.0f s%s." % (
        run["date"], m["cpu"] or "an unknown processor", m["os"], m["cores"], m["memory_gib"], m["kernel"],
        m["commit"] or "?", run.get("seconds", 0), ", quick run" if run["settings"]["quick"] else ""))


def markdown(run):
    lines = [_header(run), "",
             "Foreign load: processors' worth of work by other processes while the group ran "
             "(threshold %.2f)." % run["settings"]["threshold_cores"], "",
             "| fig. | measurement | p50 | p90 | p99 | count | unit | foreign load |",
             "|---|---|--:|--:|--:|--:|---|---|"]
    for name, group, row in _rows(run):
        if "error" in group["result"]:
            continue
        if row.get("not_built"):
            lines.append("| %s | %s | not built | | | | %s | |" % (row["fig"], row["label"], row["unit"]))
            continue
        count = row.get("round_trips", row.get("pages", row["count"]))
        if row.get("single"):  # one value over the whole run, no distribution
            lines.append("| %s | %s | %s | | | %s | %s | %s |" % (
                row["fig"], row["label"], _number(row["p50"]), count, UNITS[row["unit"]], _load_text(group)))
            continue
        if not row["count"]:
            lines.append("| %s | %s (every one of %d failed) | failed | | | 0 | %s | %s |" % (
                row["fig"], row["label"], row.get("errors", 0), UNITS[row["unit"]], _load_text(group)))
            continue
        label = row["label"]
        if row["unit"] == "rt/s":
            label += " (rate in 20 windows; latency p50 %s µs)" % _number(row["latency_us"]["p50"])
        if row["unit"] == "pages/s":
            label += " (rate per group of completions; whole run %s pages/s over %d passes; %s page errors%s%s)" % (
                _number(row["total_rate"]), row["passes"], row["errors"],
                "; %d taken before their load event" % row["cut_short"] if "cut_short" in row else "",
                _render_cpu(row.get("cpu_ms_per_page")))
        elif row.get("errors"):
            label += " (%d errors)" % row["errors"]
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            row["fig"], label, _number(row["p50"]), _number(row["p90"]), _number(row["p99"]), count,
            UNITS[row["unit"]], _load_text(group)))
    for name, group in run["groups"].items():
        if "error" in group["result"]:
            lines.append("| | group %s failed: %s | | | | | | |" % (name, group["result"]["error"]))

    lines += ["", "Targets:", "", "| target | measured | goal | met |", "|---|--:|---|---|"]
    for label, measured, goal, met in targets(run):
        lines.append("| %s | %s | %s | %s |" % (label, measured or "–", goal,
                                                {True: "yes", False: "**no**", None: "–"}[met]))
    ratios = context_ratios(run)
    if ratios:
        lines += ["", "Other ratios (p50):", "", "| comparison | ratio |", "|---|--:|"]
        lines += ["| %s | %.2f× |" % (label, value) for label, value in ratios]

    lines += crawl9_lines(run)

    group = run["groups"].get("transport")
    calls = group["result"].get("syscalls") if group else None
    if calls:
        lines += ["", "System calls per round trip on the client's side (strace -c, 2 KiB src; the server and "
                  "the floor's responder not counted):", "",
                  "| system call | fig. 2 (system) | fig. 3 (protocol floor) |", "|---|--:|--:|"]
        lines += ["| %s | %.1f | %.1f |" % (name, system, floor) for name, system, floor in calls]
        lines.append("| all | %.1f | %.1f |" % (sum(c[1] for c in calls), sum(c[2] for c in calls)))

    for name, title in (("transport", "2 KiB src (fig. 1)"), ("snapshot", "4 MiB snapshot (fig. 5)")):
        group = run["groups"].get(name)
        steps = group["result"].get("phases") if group else None
        if not steps:
            continue
        parts = [s for s in steps if s["step"] != "total"]
        total = sum(s["p50"] for s in parts) or 1
        lines += ["", "Fig. 8: where one round trip goes, %s, step by step (bench_phases, foreign load %s):" % (
            title, _load_text(group)), "",
            "| step | p50 µs | p90 µs | p99 µs | share of the p50 sum |", "|---|--:|--:|--:|--:|"]
        for s in steps:
            share = "" if s["step"] == "total" else "%.0f %%" % (100.0 * s["p50"] / total)
            lines.append("| %s | %s | %s | %s | %s |" % (s["step"], _number(s["p50"]), _number(s["p90"]),
                                                         _number(s["p99"]), share))
    return "\n".join(lines) + "\n"


def text(run):
    """The markdown table, lightly stripped for a terminal."""
    out = []
    for line in markdown(run).splitlines():
        if re.match(r"^\|[-:|]+\|$", line):
            continue
        out.append(line.replace("**", ""))
    return "\n".join(out)


def update_docs(path, table, source):
    with open(path) as doc:
        text_ = doc.read()
    start, end = text_.find(BEGIN), text_.find(END)
    if start < 0 or end < start:
        raise RuntimeError("%s has no %s ... %s section" % (path, BEGIN, END))
    block = "%s\n<!-- pasted by bench/run.py --update-docs from %s -->\n\n%s\n%s" % (BEGIN, source, table, END)
    with open(path, "w") as doc:
        doc.write(text_[:start] + block + text_[end + len(END):])
