// SPDX-License-Identifier: MIT
// Eigen matrices through csvd.hpp's views: a column-major Eigen::MatrixXcf as it is, and a
// wide block of a row-major matrix, whose strides are Eigen's outer and inner strides.
// Eigen is used by this example only; the library does not depend on it.
#include <csvd.hpp>

#include <Eigen/Dense>

#include <cstdio>
#include <limits>

namespace {

using RowMajorXcf = Eigen::Matrix<std::complex<float>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Any Eigen expression with direct access (a matrix, a block, a map) as a view.
template <class Derived> csvd::MatrixView<const csvd::Complex> view_of(const Eigen::DenseBase<Derived> &x)
{
    const bool row_major = Derived::IsRowMajor;
    return {x.derived().data(), x.rows(), x.cols(), row_major ? x.outerStride() : x.innerStride(),
            row_major ? x.innerStride() : x.outerStride()};
}
csvd::MatrixView<csvd::Complex> view_of(Eigen::MatrixXcf &x)
{
    return csvd::col_major(x.data(), x.rows(), x.cols(), x.outerStride());
}

// Worst of ||A - U S V^H|| / ||A||, and |s - s_double| / s[0] against Eigen's SVD in double,
// both in units of float epsilon.
template <class Derived>
double error_in_eps(const Eigen::MatrixBase<Derived> &a, const Eigen::VectorXf &s, const Eigen::MatrixXcf &u,
                    const Eigen::MatrixXcf &v)
{
    const double eps = std::numeric_limits<float>::epsilon();
    const Eigen::MatrixXcd ad = a.template cast<std::complex<double>>();
    const Eigen::MatrixXcd usv = u.cast<std::complex<double>>() * s.cast<double>().asDiagonal() *
                                 v.cast<std::complex<double>>().adjoint();
    const double reconstruction = (ad - usv).norm() / ad.norm() / eps;
    const Eigen::VectorXd reference = Eigen::JacobiSVD<Eigen::MatrixXcd>(ad).singularValues();
    const double values = (s.cast<double>() - reference).cwiseAbs().maxCoeff() / reference(0) / eps;
    return std::max(reconstruction, values);
}

}  // namespace

int main()
{
    // A tall column-major matrix, thin factors written straight into Eigen matrices.
    const Eigen::MatrixXcf a = Eigen::MatrixXcf::Random(10, 4);
    Eigen::VectorXf s(4);
    Eigen::MatrixXcf u(10, 4), v(4, 4);
    csvd::svd(view_of(a), {s.data(), s.size()}, view_of(u), view_of(v), csvd::Vectors::thin);
    const double tall_error = error_in_eps(a, s, u, v);
    std::printf("10 x 4:       s = %.6f %.6f %.6f %.6f, error %.2f eps\n", s(0), s(1), s(2), s(3), tall_error);

    // A 3-by-7 block of a row-major 6-by-9 matrix: wide, so decomposed through its
    // conjugate transpose; U is 3 by 3 and V 7 by 3.
    const RowMajorXcf big = RowMajorXcf::Random(6, 9);
    const auto block = big.block(1, 2, 3, 7);
    Eigen::VectorXf s_block(3);
    Eigen::MatrixXcf u_block(3, 3), v_block(7, 3);
    csvd::svd(view_of(block), {s_block.data(), 3}, view_of(u_block), view_of(v_block), csvd::Vectors::thin);
    const double block_error = error_in_eps(block, s_block, u_block, v_block);
    std::printf("3 x 7 block:  s = %.6f %.6f %.6f, error %.2f eps\n", s_block(0), s_block(1), s_block(2),
                block_error);

    return tall_error < 16 && block_error < 16 ? 0 : 1;
}
