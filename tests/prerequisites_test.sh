#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The check of what the stages need (scripts/prerequisites.sh, run by scripts/check.sh before
# any stage), on a made-up machine: PATH is a scratch directory holding bash, dirname, a
# stand-in for every command of scripts/packages.txt but the ones a case removes, and a
# dpkg-query that reports every package installed but the ones a case names. Each case
# gives the stages, what is absent, the exit status and the exact lines expected. Then the
# list against the rest of the project: every stage of scripts/check.sh needs something of
# it, every stage pattern of it matches a stage, docs/developing.md's install line names
# the same packages, and .ci/run installs the list.
#   tests/prerequisites_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: prerequisites_test.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# As root the install line has no sudo (a fresh container may not have it).
sudo="sudo "
[ "${EUID}" != 0 ] || sudo=""

# Every command the list finds on PATH.
commands=()
while read -r package probe _; do
  [[ -z "${package}" || "${package}" == \#* || "${probe}" != cmd=* ]] && continue
  IFS=, read -ra each <<<"${probe#cmd=}"
  commands+=("${each[@]}")
done <"${source_dir}/scripts/packages.txt"
[ ${#commands[@]} -gt 10 ] || fail "scripts/packages.txt: only ${#commands[@]} commands read"

# make_path DIR "absent commands" [no-dpkg]: the made-up machine's PATH.
make_path() {
  local dir=$1 absent=" $2 " name
  mkdir -p "${dir}"
  ln -s "$(command -v bash)" "${dir}/bash"
  ln -s "$(command -v dirname)" "${dir}/dirname"
  for name in "${commands[@]}"; do
    [[ "${absent}" == *" ${name} "* || -e "${dir}/${name}" ]] && continue
    printf '#!%s\nexit 0\n' "$(command -v bash)" >"${dir}/${name}"
    chmod +x "${dir}/${name}"
  done
  [ "${3:-}" = no-dpkg ] && return
  # As dpkg-query -W -f=FORMAT names...: "ii NAME" for an installed package, "rc NAME" for one
  # removed with its configuration kept, nothing (and status 1) for one it never had.
  cat >"${dir}/dpkg-query" <<EOF
#!$(command -v bash)
status=0
for name in "\${@:3}"; do
  if [[ " \${FAKE_REMOVED:-} " == *" \${name} "* ]]; then echo "rc \${name}"
  elif [[ " \${FAKE_NOT_INSTALLED:-} " == *" \${name} "* ]]; then echo "dpkg-query: no packages found matching \${name}" >&2; status=1
  else echo "ii \${name}"; fi
done
exit \${status}
EOF
  chmod +x "${dir}/dpkg-query"
}

# name | command line | absent commands | packages not installed | packages removed | status | expected output (\n between lines)
cases=(
  "all there|scripts/prerequisites.sh release||||0|"
  "release needs no cross compiler|scripts/prerequisites.sh release debug|aarch64-linux-gnu-g++ qemu-aarch64-static i686-linux-gnu-gcc|||0|"
  "a command and a library missing|scripts/prerequisites.sh release|valgrind|libeigen3-dev||3|The stage release needs what this machine lacks:\n  valgrind                   valgrind not found (release)\n  libeigen3-dev              not installed (release)\nInstall the packages (Debian 12), then run the command again:\n${sudo}apt-get update && ${sudo}apt-get install -y valgrind libeigen3-dev"
  "removed, configuration kept|scripts/prerequisites.sh fuzz|||libclang-rt-14-dev|3|The stage fuzz needs what this machine lacks:\n  libclang-rt-14-dev         not installed (fuzz)\nInstall the packages (Debian 12), then run the command again:\n${sudo}apt-get update && ${sudo}apt-get install -y libclang-rt-14-dev"
  "no emulator|scripts/prerequisites.sh platform-aarch64 platform-i686|qemu-aarch64-static qemu-s390x-static|||3|The stages platform-aarch64 platform-i686 need what this machine lacks:\n  qemu-user-static           qemu-aarch64-static not found (platform-aarch64)\nInstall the packages (Debian 12), then run the command again:\n${sudo}apt-get update && ${sudo}apt-get install -y qemu-user-static"
  "a package for several stages, listed once|scripts/prerequisites.sh debug python clang-debug||python3 python3-numpy python3-dask||3|The stages debug python clang-debug need what this machine lacks:\n  python3                    not installed (debug, python, clang-debug)\n  python3-numpy              not installed (python)\n  python3-dask               not installed (python)\nInstall the packages (Debian 12), then run the command again:\n${sudo}apt-get update && ${sudo}apt-get install -y python3 python3-numpy python3-dask"
  "a cross compiler missing both commands|scripts/prerequisites.sh platform-s390x|s390x-linux-gnu-gcc s390x-linux-gnu-g++|||3|The stage platform-s390x needs what this machine lacks:\n  g++-s390x-linux-gnu        s390x-linux-gnu-gcc not found, s390x-linux-gnu-g++ not found (platform-s390x)\nInstall the packages (Debian 12), then run the command again:\n${sudo}apt-get update && ${sudo}apt-get install -y g++-s390x-linux-gnu"
  "check.sh starts no stage|scripts/check.sh release platform-riscv64|cmake riscv64-linux-gnu-g++|libgtest-dev||3|The stages release platform-riscv64 need what this machine lacks:\n  cmake                      cmake not found (release, platform-riscv64)\n  libgtest-dev               not installed (release, platform-riscv64)\n  g++-riscv64-linux-gnu      riscv64-linux-gnu-g++ not found (platform-riscv64)\nInstall the packages (Debian 12), then run the command again:\n${sudo}apt-get update && ${sudo}apt-get install -y cmake libgtest-dev g++-riscv64-linux-gnu"
  "check.sh, every stage, one command missing|scripts/check.sh|make|||3|The stages shared release sanitize debug clang-debug python clang-release portable relwithdebinfo fuzz platform-aarch64 platform-ppc64le platform-s390x platform-riscv64 platform-i686 platform-x86_64-long-double-64 need what this machine lacks:\n  make                       make not found (shared, release, sanitize, debug, clang-debug, clang-release, portable, relwithdebinfo, fuzz, platform-aarch64, platform-ppc64le, platform-s390x, platform-riscv64, platform-i686, platform-x86_64-long-double-64)\nInstall the packages (Debian 12), then run the command again:\n${sudo}apt-get update && ${sudo}apt-get install -y make"
)
n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name command absent not_installed removed status expected <<<"${entry}"
  n=$((n + 1))
  make_path "${work}/path${n}" "${absent}"
  read -ra argv <<<"${command}"
  got_status=0
  output=$(cd "${source_dir}" && env -i HOME="${work}" PATH="${work}/path${n}" FAKE_NOT_INSTALLED="${not_installed}" \
           FAKE_REMOVED="${removed}" "${work}/path${n}/bash" "${argv[@]}" 2>&1) || got_status=$?
  [ "${got_status}" = "${status}" ] || fail "${name}: exit status ${got_status}, expected ${status}"$'\n'"${output}"
  printf -v want '%b' "${expected}"
  [ "${output}" = "${want}" ] || fail "${name}: the output differs:"$'\n'"--- got"$'\n'"${output}"$'\n'"--- expected"$'\n'"${want}"
done

# Without dpkg-query (not Debian) the commands are still checked, the packages are not.
make_path "${work}/nodpkg" "valgrind" no-dpkg
got_status=0
output=$(cd "${source_dir}" && env -i PATH="${work}/nodpkg" "${work}/nodpkg/bash" scripts/prerequisites.sh release 2>&1) \
  || got_status=$?
[ "${got_status}" = 3 ] || fail "without dpkg-query: exit status ${got_status}, expected 3"
[[ "${output}" == "dpkg-query not found"* ]] || fail "without dpkg-query: no note that the packages are not checked:"$'\n'"${output}"
[[ "${output}" == *$'\n'"${sudo}apt-get update && ${sudo}apt-get install -y valgrind" ]] \
  || fail "without dpkg-query: valgrind not asked for:"$'\n'"${output}"

# The list against the stages of scripts/check.sh.
mapfile -t stages < <("${source_dir}/scripts/check.sh" --stages)
[ ${#stages[@]} -ge 10 ] || fail "scripts/check.sh --stages: ${#stages[@]} stages"
for stage in "${stages[@]}"; do
  [ -n "$("${source_dir}/scripts/prerequisites.sh" --packages "${stage}")" ] || fail "stage ${stage} needs nothing of the list"
done
while read -r package _ needed_by; do
  [[ -z "${package}" || "${package}" == \#* ]] && continue
  read -ra patterns <<<"${needed_by}"
  for pattern in "${patterns[@]}"; do
    [ "${pattern}" != bench ] || continue
    matched=""
    for stage in "${stages[@]}"; do
      # shellcheck disable=SC2053 # the pattern is a glob
      if [[ "${stage}" == ${pattern} ]]; then matched=1; fi
    done
    [ -n "${matched}" ] || fail "scripts/packages.txt: ${package}: ${pattern} is no stage of scripts/check.sh"
  done
done <"${source_dir}/scripts/packages.txt"

# docs/developing.md's install line names the packages of the list, no more, no fewer.
listed=$("${source_dir}/scripts/prerequisites.sh" --packages | tr ' ' '\n' | sort)
documented=$(awk '/^```sh/ { block = 1; text = ""; next }
                  /^```/ { if (block && text ~ /apt-get install/) print text; block = 0; next }
                  block { text = text " " $0 }' "${source_dir}/docs/developing.md" \
             | sed 's/\\//g; s/.*apt-get install -y//' | tr ' ' '\n' | grep -v '^$' | sort)
[ -n "${documented}" ] || fail "docs/developing.md: no install line"
[ "${listed}" = "${documented}" ] || fail "docs/developing.md's install line and scripts/packages.txt differ:"$'\n'"$(
  diff <(echo "${listed}") <(echo "${documented}") | grep '^[<>]' | sed 's/^</only in the list:/; s/^>/only on the page:/')"
# shellcheck disable=SC2016 # the line of .ci/run as it stands, not expanded
grep -q 'packages=$(scripts/prerequisites.sh --packages)' "${source_dir}/.ci/run" \
  || fail ".ci/run does not install scripts/prerequisites.sh --packages"

total=$((n + 1))
[ "${failures}" -eq 0 ] || { echo "${failures} failed" >&2; exit 1; }
echo "${total} cases of the prerequisite check passed; the list agrees with check.sh, docs/developing.md and .ci/run"
