#!/usr/bin/env bash
# The tree's C++ follows .clang-format (clang-format 14, Debian 12's).
#   tools/format.sh          reformat every tracked C++ file in place
#   tools/format.sh --check  list the files that do not follow it; exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "error: clang-format-14 is missing (tools/install-deps.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = --check ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! "$tool" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
      echo "not formatted: $f (tools/format.sh fixes it)"
      bad=1
    fi
  done
  exit $bad
fi
"$tool" --style=file -i "${files[@]}"
