#!/usr/bin/env bash
# Applies .clang-format to the suite's C and C++ sources (the files git
# tracks, so no build folder is touched).
#   scripts/format.sh            format in place
#   scripts/format.sh --check    list the files that would change; exit 1 if any
#   scripts/format.sh PATH...    only these files or folders
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "format.sh: $format is not installed (apt-get install clang-format)" >&2; exit 2; }

mapfile -d '' files < <(git ls-files -z -- "${@:-.}" | grep -zE '\.(c|cc|cpp|h|hpp)$' || true)
[ "${#files[@]}" -gt 0 ] || exit 0

if [ "$check" = 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$format" -i --style=file
  exit 0
fi
changed=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    changed=1
  fi
done
exit "$changed"
