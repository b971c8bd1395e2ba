// SPDX-License-Identifier: MIT
// csvd.hpp - C++ interface of CSVD (the interface itself: csvd/solve.hpp).
#ifndef CSVD_HPP_INTERFACE
#define CSVD_HPP_INTERFACE
#include "csvd/solve.hpp"
#endif
