#!/usr/bin/env bash
# Fails when a file under src/ includes a module it may not use: every
# `#include "<module>/..."` must follow an edge of the table below, the same
# edges CMakeLists.txt links along (docs/ARCHITECTURE.md has the picture).
# Also fails on a folder of src/ that the table does not know, when the table
# and the narv_module() lines of CMakeLists.txt differ, and when the table,
# or the includes found, form a cycle.
# main.cpp counts as the module "main".
set -euo pipefail
cd "$(dirname "$0")/.."

# module: the modules it may include (besides itself). A new module gets a
# line here, a narv_module() in CMakeLists.txt and a row in the docs.
declare -A allowed=(
  [result]=""
  [platform]="result"
  [base]="result platform"
  [json]="base"
  [crypto]="base platform"
  [canon]="json base"
  [scryptlite]="base platform"
  [cli]="base"
  [orluwallet]="canon scryptlite crypto json base"
  [net]="base platform"
  [api]="net json base"
  [shards]="net crypto json base platform"
  [companion]="api net shards orluwallet canon crypto json base platform"
  [web]="companion shards json base platform"
  [tools]="shards cli crypto json base platform"
  [main]="web tools companion cli base platform"
)

status=0
declare -A seen=()  # "from to" -> one place that includes it

# Every folder of src/ is a module the table must know.
for dir in src/*/; do
  m=$(basename "$dir")
  if [[ -z ${allowed[$m]+x} ]]; then
    echo "src/$m/: a module missing from scripts/check-module-graph.sh"
    status=1
  fi
done

while IFS= read -r -d '' file; do
  rel=${file#src/}
  if [[ $rel == */* ]]; then from=${rel%%/*}; else from=main; fi
  while IFS=: read -r line to; do
    [[ $to == "$from" ]] && continue
    if [[ -z ${allowed[$to]+x} ]]; then
      echo "$file:$line: includes \"$to/...\", which is no module of src/"
      status=1
    elif [[ " ${allowed[$from]:-} " != *" $to "* ]]; then
      echo "$file:$line: $from may not include $to (allowed: ${allowed[$from]:-nothing})"
      status=1
    fi
    seen["$from $to"]="$file:$line"
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' "$file" |
             sed -E 's@^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([A-Za-z0-9_]+)/.*@\1:\2@')
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0 | sort -z)

# The table and CMakeLists.txt's narv_module() lines name the same edges.
while read -r m deps; do
  want=$(tr ' ' '\n' <<<"${allowed[$m]:-}" | grep . | sort | tr '\n' ' ' || true)
  have=$(tr ' ' '\n' <<<"$deps" | sed -n 's/^narv_//p' | sort | tr '\n' ' ')
  if [[ $want != "$have" ]]; then
    echo "CMakeLists.txt: narv_module($m) links { $have} but the table allows { $want}"
    status=1
  fi
done < <(tr '\n' ' ' <CMakeLists.txt | grep -oE 'narv_module\([a-z_]+[^)]*\)' |
           sed -E 's/narv_module\(([a-z_]+)([^)]*)\)/\1 \2/; s/ (PUBLIC|PRIVATE)//g')

# A cycle among the given edges: depth-first search, failing on a back edge.
# $1 names the set of edges: "table" or "includes".
find_cycle() {
  local kind=$1
  declare -gA state=()
  local m
  for m in "${!allowed[@]}"; do state[$m]=0; done
  visit() {
    local node=$1 path=$2 next
    state[$node]=1
    for next in $(successors "$kind" "$node"); do
      if [[ ${state[$next]:-0} == 1 ]]; then
        local full=" -> $path -> $next"
        echo "cycle in the $kind: $next -> ${full#*" -> $next -> "}"
        return 1
      fi
      if [[ ${state[$next]:-0} == 0 ]]; then visit "$next" "$path -> $next" || return 1; fi
    done
    state[$node]=2
  }
  for m in $(printf '%s\n' "${!allowed[@]}" | sort); do
    if [[ ${state[$m]} == 0 ]]; then visit "$m" "$m" || return 1; fi
  done
}
successors() {
  local kind=$1 node=$2 edge
  if [[ $kind == table ]]; then
    echo "${allowed[$node]:-}"
  else
    for edge in "${!seen[@]}"; do
      [[ ${edge%% *} == "$node" ]] && echo "${edge#* }"
    done
  fi
  return 0
}
find_cycle table || status=1
find_cycle includes || status=1

if [ "$status" -ne 0 ]; then
  echo "check-module-graph: failed; the module graph is in docs/ARCHITECTURE.md" >&2
else
  echo "check-module-graph: ok (${#seen[@]} module edges, all in the table)"
fi
exit "$status"
