#!/usr/bin/env bash
# Fails when a C++ source file under src/, tests/ or bench/ differs from what
# clang-format-14 makes of it with the repository's .clang-format, and names
# each such file. `scripts/check-format.sh --fix` formats them in place.
set -euo pipefail
root=$(dirname "$0")/..
fix=0
for arg in "$@"; do
  case $arg in
    --fix) fix=1 ;;
    *) root=$arg ;;
  esac
done
cd "$root"
format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$format" >/dev/null; then
  echo "check-format: $format not found (scripts/install-deps.sh installs it)"
  exit 2
fi
bad=0
while IFS= read -r -d '' file; do
  if [ $fix = 1 ]; then
    "$format" -i --style=file "$file"
  elif ! "$format" --style=file "$file" | cmp -s - "$file"; then
    echo "check-format: $file is not formatted ($format -i $file)"
    bad=$((bad + 1))
  fi
done < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if [ $bad -gt 0 ]; then
  echo "check-format: $bad file(s) differ from .clang-format"
  exit 1
fi
[ $fix = 1 ] || echo "check-format: every source file matches .clang-format"
