#!/usr/bin/env bash
# `pip install .` into a fresh virtual environment made from Debian's
# interpreter, then the package's smoke test (and mypy over the installed
# package; the extras `scrapy` and `crawl` give mypy the types tarv.scrapy and
# tarv.crawl use) from a folder outside the source tree.
#
#   tests/install/install_test.sh [SOURCE_DIR]
#
# The C++ build of the wheel is kept in SOURCE_DIR/build-wheel/ (see
# pyproject.toml), so a second run rebuilds only what changed.
set -euo pipefail
root="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/../..}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check "$root[test,typing,scrapy,crawl]"
cp "$root/tests/install/smoke_test.py" "$work/"
cd "$work"
unset PYTHONPATH TARV_BROWSER_SERVER
"$work/venv/bin/python" -m mypy --strict --no-incremental -p tarv
"$work/venv/bin/python" -m pytest -q -W error -p no:cacheprovider smoke_test.py
