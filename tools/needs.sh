# SPDX-License-Identifier: MIT
# Sourced by the tools: `needs NAME PROGRAM PACKAGE [PROGRAM PACKAGE...]`
# looks for each PROGRAM on PATH (or, for a path, that file) before the tool
# does anything, and where any is missing says in one line on standard
# error which Debian packages to install, then exits 1.
needs() {
  local tool=$1 missing=() packages=()
  shift
  while [ $# -ge 2 ]; do
    if [[ $1 == /* ]]; then
      [ -e "$1" ] || { missing+=("$1"); packages+=("$2"); }
    else
      command -v "$1" >/dev/null 2>&1 || { missing+=("$1"); packages+=("$2"); }
    fi
    shift 2
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local unique
  unique=$(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++' | paste -sd ' ')
  echo "$tool: needs ${missing[*]} (Debian: apt-get install $unique)" >&2
  exit 1
}
