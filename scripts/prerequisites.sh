#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the checks need from the machine, from the list scripts/packages.txt:
#   scripts/prerequisites.sh STAGE ...           probes what the stages need (scripts/check.sh
#       runs this before it starts any stage); when something is missing, names the Debian
#       packages and prints the one line that installs them, and exits with status 3
#   scripts/prerequisites.sh --packages [STAGE ...]   the packages of the stages (default:
#       every package of the list, the benchmarks' too) on one line: what .ci/run installs
# Commands are looked up on PATH; libraries, headers and Python modules are asked of
# dpkg-query in one call (without dpkg-query, on a system that is not Debian, only the
# commands are checked and the build names what it lacks).
set -euo pipefail
list="$(dirname "$0")/packages.txt"

packages=() probes=() patterns=()
while read -r package probe needed_by; do
  [[ -z "${package}" || "${package}" == \#* ]] && continue
  packages+=("${package}") probes+=("${probe}") patterns+=("${needed_by}")
done <"${list}"

# The stages given that need line i of the list, in the variable `by`; fails when none does.
needed() {
  local i=$1 stage pattern
  local -a each
  read -ra each <<<"${patterns[i]}"
  by=()
  for stage in "${stages[@]}"; do
    for pattern in "${each[@]}"; do
      # shellcheck disable=SC2053 # the pattern is a glob
      if [[ "${stage}" == ${pattern} ]]; then by+=("${stage}"); break; fi
    done
  done
  [ ${#by[@]} -gt 0 ]
}

# Appends $1 to the array named $2 unless it is there already (the list's order is kept).
add_once() {
  local -n into=$2
  [[ " ${into[*]} " == *" $1 "* ]] || into+=("$1")
}

if [ "${1:-}" = --packages ]; then
  shift
  stages=("$@")
  chosen=()
  for i in "${!packages[@]}"; do
    if [ ${#stages[@]} -eq 0 ] || needed "${i}"; then add_once "${packages[i]}" chosen; fi
  done
  echo "${chosen[*]}"
  exit 0
fi
[ $# -gt 0 ] || { sed -n '3,11s/^# \{0,1\}//p' "$0" >&2; exit 2; }
stages=("$@")

# The lines the stages need, and the packages among them that dpkg-query is asked about.
lines=() asked=()
declare -A stages_of=()
for i in "${!packages[@]}"; do
  needed "${i}" || continue
  lines+=("${i}")
  stages_of[${i}]="${by[*]}"
  [ "${probes[i]}" != pkg ] || add_once "${packages[i]}" asked
done

declare -A installed=()
if [ ${#asked[@]} -gt 0 ]; then
  if command -v dpkg-query >/dev/null; then
    # One line per known package: its status abbreviation (the second letter is i when it is
    # installed) and its name; a package dpkg has never heard of prints nothing.
    while IFS= read -r line; do
      [ "${line:1:1}" != i ] || installed[${line:3}]=1
    done < <(dpkg-query -W -f='${db:Status-Abbrev}${Package}\n' "${asked[@]}" 2>/dev/null || true)
  else
    echo "dpkg-query not found (not a Debian system?): only the commands are checked; the build names" \
         "the libraries and headers it cannot find" >&2
    for package in "${asked[@]}"; do installed[${package}]=1; done
  fi
fi

missing=()
declare -A why=()
for i in "${lines[@]}"; do
  package=${packages[i]} probe=${probes[i]}
  absent=""
  if [ "${probe}" = pkg ]; then
    [ -n "${installed[${package}]+set}" ] || absent="not installed"
  elif [[ "${probe}" == cmd=* ]]; then
    IFS=, read -ra commands <<<"${probe#cmd=}"
    for command in "${commands[@]}"; do
      command -v "${command}" >/dev/null || absent="${absent:+${absent}, }${command} not found"
    done
  else
    echo "${list}: unknown way of finding ${package}: ${probe}" >&2
    exit 2
  fi
  [ -n "${absent}" ] || continue
  add_once "${package}" missing
  why[${package}]="${why[${package}]:+${why[${package}]}; }${absent} (${stages_of[${i}]// /, })"
done

[ ${#missing[@]} -gt 0 ] || exit 0
sudo="sudo "
[ "${EUID}" != 0 ] || sudo=""   # root: sudo may not even be installed
{
  if [ ${#stages[@]} -eq 1 ]; then echo "The stage ${stages[0]} needs what this machine lacks:"
  else echo "The stages ${stages[*]} need what this machine lacks:"; fi
  for package in "${missing[@]}"; do printf '  %-26s %s\n' "${package}" "${why[${package}]}"; done
  echo "Install the packages (Debian 12), then run the command again:"
  echo "${sudo}apt-get update && ${sudo}apt-get install -y ${missing[*]}"
} >&2
exit 3
