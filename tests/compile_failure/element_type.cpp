// SPDX-License-Identifier: MIT
// Views of ELEMENT (defined on the command line) handed to csvd::svd: for any type but
// std::complex<float>, csvd.hpp must stop at one static_assert that names the accepted
// types; for std::complex<float> the same program compiles.
#include <csvd.hpp>

#include <complex>

int main()
{
    ELEMENT a[6] = {}, u[6] = {}, v[4] = {};
    float s[2] = {};
    csvd::svd(csvd::col_major(a, 3, 2), {s, 2}, csvd::col_major(u, 3, 2), csvd::col_major(v, 2, 2),
              csvd::Vectors::thin);
    return s[0] == 0 ? 0 : 1;
}
