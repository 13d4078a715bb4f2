#!/usr/bin/env bash
# Makes (or brings up to date) the virtual environment the Python layer's
# integration suites and benchmarks run in: Debian's interpreter, the pinned
# extras of pyproject.toml (Scrapy, Celery, warcio, pytest) from the package
# index. The package tarv itself is not installed there: the suites put the
# build's python/ folder on PYTHONPATH, as the other Python suites do.
#
#   tools/python-env.sh DIR [EXTRA,...]     (default extras: test,scrapy,crawl)
#
# Idempotent: a stamp holding the hash of pyproject.toml skips the install
# when nothing changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:?usage: tools/python-env.sh DIR [EXTRAS]}"
extras="${2:-test,scrapy,crawl}"
stamp="$dir/.tarv-env"
want="$(sha256sum "$root/pyproject.toml" | cut -d' ' -f1) $extras"
if [ -x "$dir/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
/usr/bin/python3 -m venv "$dir"
# Only the dependencies: the extras' pins, read from pyproject.toml.
requirements="$("$dir/bin/python" - "$root/pyproject.toml" "$extras" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    groups = tomllib.load(f)["project"]["optional-dependencies"]
for extra in sys.argv[2].split(","):
    for pin in groups[extra]:
        print(pin)
PY
)"
# shellcheck disable=SC2086
"$dir/bin/python" -m pip install --quiet --disable-pip-version-check $requirements
echo "$want" > "$stamp"
