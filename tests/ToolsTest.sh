#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each contributor tool, run where a program it needs is missing from PATH,
# says so in one line that names the Debian package to install, exits
# non-zero and does nothing else: no build, no other output.
#
# Usage: tests/ToolsTest.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Every program on PATH, the first of each name.
declare -A seen
programs=()
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  for entry in "$dir"/*; do
    name=${entry##*/}
    if [ -z "${seen[$name]:-}" ] && [ -x "$entry" ] && [ ! -d "$entry" ]; then
      seen[$name]=1
      programs+=("$entry")
    fi
  done
done

# Runs tools/TOOL with a PATH that has every program of this one but
# HIDDEN, and checks that it asks for PACKAGE.
check() {
  local tool=$1 hidden=$2 package=$3
  local bin="$work/bin-$tool-$hidden"
  mkdir "$bin"
  local kept=() entry
  for entry in "${programs[@]}"; do
    [ "${entry##*/}" = "$hidden" ] || kept+=("$entry")
  done
  ln -s "${kept[@]}" "$bin/"
  local status=0
  PATH=$bin "$source_dir/tools/$tool" </dev/null >"$work/out" 2>"$work/err" || status=$?
  local err
  err=$(cat "$work/err")
  local problem=""
  if [ "$status" = 0 ]; then
    problem="exits 0"
  elif [ -s "$work/out" ]; then
    problem="writes on standard output: $(cat "$work/out")"
  elif [ "$(wc -l <"$work/err")" != 1 ]; then
    problem="does not write one line: $err"
  elif [[ $err != "$tool: needs "*"$hidden"*"(Debian: apt-get install "*"$package"* ]]; then
    problem="does not name $hidden and the package $package: $err"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED: tools/$tool without $hidden $problem"
    failures=$((failures + 1))
  else
    echo "ok: tools/$tool without $hidden: $err"
  fi
}

check memcheck valgrind valgrind
check package lintian lintian
check package man man-db
check package dpkg-buildflags dpkg-dev
check lint clang-format clang-format
check lint cppcheck cppcheck
check sanitize cmake cmake
check fuzz clang++ clang
[ "$failures" = 0 ]
