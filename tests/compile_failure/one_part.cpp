// SPDX-License-Identifier: MIT
// One part of csvd.hpp (PART, defined on the command line: csvd/views.hpp, ...) included on
// its own, with nothing before it: each part includes what it uses, and compiles
// warning-free.
#define CSVD_PART_STRING(x) #x
#define CSVD_PART_HEADER(x) CSVD_PART_STRING(x)
#include CSVD_PART_HEADER(PART)

int main() { return 0; }
