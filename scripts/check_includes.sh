#!/usr/bin/env bash
# scripts/check_includes.sh [root]: every #include in sdk/ and include/ must point downward.
#
# The order of the folders below sdk/ is the layout table in README.md, read top down: a folder may
# include itself and the folders listed below it, never one above. include/ (the public header) is
# below all of sdk/ and includes none of it. A folder of sdk/ missing from the table fails too, so a
# new folder gets its place in the order before its first file lands.
# Prints every offending #include line (file:line: text) and exits 1; silent and 0 when all is well.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# The table is the README's first code block after the "## Layout" heading; its sdk/<folder>/ lines
# are the order.
order=$(awk '
  /^## Layout/ { inSection = 1; next }
  inSection && /^## / { exit }
  inSection && /^```/ { if (inBlock) exit; inBlock = 1; next }
  inBlock && match($0, /^sdk\/[A-Za-z0-9_]+\//) { print substr($0, 5, RLENGTH - 5) }
' README.md)
if [ -z "$order" ]; then
  echo "check_includes: no sdk/<folder>/ lines in the layout table of README.md" >&2
  exit 1
fi

status=0
for dir in sdk/*/; do
  folder=${dir#sdk/}; folder=${folder%/}
  if ! grep -qx "$folder" <<<"$order"; then
    echo "check_includes: sdk/$folder/ is not in the layout table of README.md" >&2
    status=1
  fi
done

mapfile -d '' sources < <(find sdk include -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' -o -name '*.inc' \) -print0 | sort -z)

# Resolves each include to a path from the root: "sdk/..." as written (the project root is on the
# include path), anything else relative to the including file when such a file exists there. A
# target outside sdk/ (the public header, the system, outside libraries) is below everything.
awk -v order="$order" '
  BEGIN {
    n = split(order, names, "\n")
    for (i = 1; i <= n; i++) rank[names[i]] = i   # 1 is the top
  }
  function folderOf(path,    parts) {
    if (path !~ /^sdk\/[^\/]+\//) return ""
    split(path, parts, "/")
    return parts[2]
  }
  function normalise(path,    parts, out, k, i, m) {
    m = split(path, parts, "/"); k = 0
    for (i = 1; i <= m; i++) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == "..") { if (k > 0) k--; continue }
      out[++k] = parts[i]
    }
    path = ""
    for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
    return path
  }
  function exists(path,    line, r) {
    r = (getline line < path); close(path)
    return r >= 0
  }
  function allowed(from) {
    s = ""
    for (i = rank[from]; i <= n; i++) s = s " " names[i]
    return s
  }
  /^[ \t]*#[ \t]*include[ \t]*["<]/ {
    target = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", target)
    sub(/[">].*$/, "", target)
    if (target !~ /^sdk\//) {
      dir = FILENAME; sub(/[^\/]*$/, "", dir)
      candidate = normalise(dir target)
      if (candidate ~ /^sdk\// && exists(candidate)) target = candidate
    }
    to = folderOf(target)
    if (to == "") next
    if (FILENAME ~ /^include\//) {
      printf "%s:%d: %s   (include/ is below sdk/ and includes none of it)\n", FILENAME, FNR, $0
      bad = 1; next
    }
    from = folderOf(FILENAME)
    if (!(to in rank)) {
      printf "%s:%d: %s   (sdk/%s/ is not in the layout table)\n", FILENAME, FNR, $0, to
      bad = 1; next
    }
    if ((from in rank) && rank[to] < rank[from]) {
      printf "%s:%d: %s   (%s may include only:%s)\n", FILENAME, FNR, $0, from, allowed(from)
      bad = 1
    }
  }
  END { exit bad }
' "${sources[@]}" || status=1

if [ $status -ne 0 ]; then
  echo "check_includes: includes must run downward in the order of the layout table in README.md" >&2
fi
exit $status
