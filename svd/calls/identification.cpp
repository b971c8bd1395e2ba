// SPDX-License-Identifier: MIT
// identification.cpp - the module's identification strings and Norm, under the prefixed
// names the library exports (csvd.h maps the short names onto them for its includers).
//
// The version line is built from the version macros of csvd.h, so that the header stays
// the only place that states the version.
#define CSVD_NO_SHORT_NAMES
#include "csvd.h"

#include "arithmetic/wide_arithmetic.h"

#define CSVD_STRINGIFY(x) #x
#define CSVD_NUMBER(x) CSVD_STRINGIFY(x)

extern "C" {
const char csvd_cname[64] = "Quarnel - The singular value decomposition of a complex matrix";
const char csvd_cversion[64] = "Version " CSVD_NUMBER(CSVD_VERSION_MAJOR) "." CSVD_NUMBER(CSVD_VERSION_MINOR) "." CSVD_NUMBER(
    CSVD_VERSION_PATCH) ", last revised 2027-01-05";
const char csvd_cauthor1[64] = "Copyright (c) 2026 The Quarnel developers";
const char csvd_cauthor2[64] = "Released under the MIT License";

long double csvd_norm(ComplexF z) { return csvd_wide::to_long_double(csvd_wide::squared_magnitude(z)); }
}
