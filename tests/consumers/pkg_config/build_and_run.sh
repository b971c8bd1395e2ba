#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the consumer with the flags pkg-config gives for the installed library, and the
# version it reports, and runs it.
# Arguments: the library directory of the prefix, the C compiler, the source, the output.
set -eu
libdir=$1 cc=$2 source=$3 output=$4
export PKG_CONFIG_PATH="${libdir}/pkgconfig"
version=$(pkg-config --modversion csvd)
# shellcheck disable=SC2046  # the flags are meant to split into words
"${cc}" -std=c11 "${source}" -DCSVD_EXPECTED_VERSION="\"${version}\"" $(pkg-config --cflags --libs csvd) -o "${output}"
LD_LIBRARY_PATH="${libdir}" "${output}"
