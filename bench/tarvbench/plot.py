"""Fig. 9 as a plot: pages per second (whole run) against the pages in
flight, one line per crawler, with the ideal C / 100 ms for reference.

    <bench-env>/bin/python bench/tarvbench/plot.py RUN.json OUT.png

Run by bench/run.py in the bench's virtual environment (matplotlib is in
the pinned extra bench)."""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STYLE = {"bridge": ("FetchBridge", "o-"), "pycurl": ("pycurl CurlMulti", "s--"),
         "scrapy": ("Scrapy's downloader", "^-.")}


def main(source, target):
    with open(source) as run_file:
        run = json.load(run_file)
    group = run["groups"]["crawl9"]["result"]
    rows = [r for r in group.get("rows", []) if "concurrency" in r and r.get("total_rate")]
    figure, axes = plt.subplots(figsize=(7, 4.5), dpi=110)
    levels = sorted({r["concurrency"] for r in rows})
    for crawler, (label, style) in STYLE.items():
        points = sorted((r["concurrency"], r["total_rate"]) for r in rows if r["crawler"] == crawler)
        if points:
            axes.plot([p[0] for p in points], [p[1] for p in points], style, label=label)
    if levels:
        axes.plot(levels, [c / (group["delay_ms"] / 1000.0) for c in levels], ":", color="grey",
                  label="ideal: C pages every %d ms" % group["delay_ms"])
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xticks(levels)
    axes.set_xticklabels([str(c) for c in levels])
    axes.set_xlabel("pages in flight (C)")
    axes.set_ylabel("pages per second (whole run)")
    axes.set_title("Fig. 9: %d pages, each answered after %d ms (%s, %d cores%s)" % (
        group["pages"], group["delay_ms"], run["date"], run["machine"]["cores"],
        ", quick" if run["settings"]["quick"] else ""), fontsize=9)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(target)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
