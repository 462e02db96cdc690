#!/usr/bin/env bash
# Holds the desktop program's folders to their layers: a file of app/ may
# include its own folder and the layers below it, never a higher layer nor
# a sibling folder of its own layer. app/shell/ includes nothing outside
# itself but platform/, desktop_core/, release_package/ and the generated
# build settings.
# Both include forms count when they name a file of app/; of the rest, the
# shell's quoted includes are held to that list (<...> is a system or
# package header). Reads the sources only (no build); prints each offending
# include and fails when there is one, or when a file of app/ stands in no
# layer.
# Usage: scripts/check-layers.sh [SOURCE_ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The layers from the top down, as the README's layout names them: a name,
# then its folders (with a slash) and its files at the root of app/.
layers='start-up: main.cpp lib.hpp lib.cpp
commands: commands/
automation: automation/
browser and extension: dispatch/ queries/ package/ launch/
cloud: cloud/
services: profiles/ diagnostics/ update/
shared gates and states: blocking.hpp blocking.cpp states.hpp
shell and records: shell/ model/'
# What app/shell/ may include from outside itself.
shell_outside='^(platform/|desktop_core/|release_package/|shopdesk/build_settings[.]hpp$)'

sources=$(find app -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)
# shellcheck disable=SC2086
includes=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+["<]' $sources /dev/null || true)

awk -v layers="$layers" -v shell_outside="$shell_outside" -v sources="$sources" '
  # "a/b/../c" -> "a/c"
  function normal(path,    parts, n, i, out, depth) {
    n = split(path, parts, "/"); depth = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "." || parts[i] == "") continue
      if (parts[i] == "..") { if (depth > 0) depth--; continue }
      out[++depth] = parts[i]
    }
    path = ""
    for (i = 1; i <= depth; i++) path = path (i > 1 ? "/" : "") out[i]
    return path
  }
  # Sets at[] for a path under app/: its layer index, its unit (the folder,
  # or the layer for root files) and the layer name; false without a layer.
  function place(path,    top) {
    top = index(path, "/") ? substr(path, 1, index(path, "/")) : path
    if (!(top in layer_of)) return 0
    at["index"] = layer_of[top]; at["name"] = layer_name[layer_of[top]]
    at["unit"] = top ~ /\/$/ ? top : "root:" layer_of[top]
    return 1
  }
  function fail(text) { print "check-layers: " text > "/dev/stderr"; failures++ }
  BEGIN {
    n = split(layers, rows, "\n")
    for (i = 1; i <= n; i++) {
      split(rows[i], halves, ": ")
      layer_name[i] = halves[1]
      m = split(halves[2], items, " ")
      for (j = 1; j <= m; j++) layer_of[items[j]] = i
    }
    n = split(sources, files, "\n")
    for (i = 1; i <= n; i++) {
      rel = substr(files[i], 5)
      exists[rel] = 1
      if (!place(rel)) fail(files[i] " stands in no layer (name its folder in a layer here and in the README)")
    }
  }
  {
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    angle = rest ~ /include[[:space:]]*</
    include = rest; sub(/^[^"<]*["<]/, "", include); sub(/[">].*/, "", include)
    rel = substr(file, 5)
    if (!place(rel)) next
    from_index = at["index"]; from_unit = at["unit"]; from_name = at["name"]
    dir = rel; sub(/\/?[^\/]*$/, "", dir)
    local = normal(dir "/" include)
    if (local in exists) target = local
    else if (include in exists) target = include
    else {
      # <...> outside app/ is a system or package header.
      if (from_unit == "shell/" && !angle && include !~ shell_outside)
        fail(file ":" line " includes \"" include "\", outside the shell, platform/, desktop_core/, release_package/ and the build settings")
      next
    }
    if (!place(target) || at["unit"] == from_unit) next
    if (at["index"] < from_index)
      fail(file ":" line " includes \"" include "\" of the " at["name"] " layer, above " from_name)
    else if (at["index"] == from_index)
      fail(file ":" line " includes \"" include "\": " at["unit"] " and " from_unit " are siblings in the " from_name " layer")
  }
  END {
    if (failures) { print "check-layers: " failures " fault(s)" > "/dev/stderr"; exit 1 }
    print "check-layers: every include of app/ runs down the layers"
  }
' <<<"$includes"
