// SPDX-License-Identifier: MIT
// Compiled with a standard older than C++17 (or an MSVC _MSVC_LANG below 201703L): csvd.hpp
// must stop with one error that names what it needs, and nothing else.
#include <csvd.hpp>

int main() { return 0; }
