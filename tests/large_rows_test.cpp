// SPDX-License-Identifier: MIT
// Rows past 2^28: element (i, j) lies i * 8 + j elements into a matrix, beyond the range of
// an int from i = 2^28 on. A matrix of 2^28 + 16 rows (16 GiB) is mapped without reserving
// memory and holds one non-zero, 3i, in column 0 of its last row; with n = 1, nu = nv = 0
// the call reads every row but writes only row 0 (the column's reflection), and an entry of
// 3 needs no scaling, so the pages stay unbacked: reading an untouched page maps the
// kernel's zero page. s[0] must be 3 exactly: an index formed in int reads other rows (or
// unmapped memory) for the last ones.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include <sys/mman.h>

#include "csvd.h"

namespace {

constexpr int kRows = (1 << 28) + 16;

// kRows rows of storage, mapped privately without swap reservation: only the pages written
// take memory.
class SparseStorage {
public:
    explicit SparseStorage(int rows) : bytes_(static_cast<std::size_t>(rows) * MaxDim * sizeof(ComplexF))
    {
        void *p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<ComplexF *>(p);
        // Where transparent huge pages are on, a read fault then maps the huge zero page:
        // 512 times fewer faults. Without them the call is slower, not wrong.
        (void)madvise(p, bytes_, MADV_HUGEPAGE);
    }
    ~SparseStorage()
    {
        if (data_ != nullptr) munmap(data_, bytes_);
    }
    SparseStorage(const SparseStorage &) = delete;
    SparseStorage &operator=(const SparseStorage &) = delete;

    ComplexF *data() const { return data_; }
    ComplexF &at(int i, int j) const { return data_[static_cast<std::ptrdiff_t>(i) * MaxDim + j]; }

private:
    std::size_t bytes_;
    ComplexF *data_ = nullptr;
};

// The process's peak resident memory in MiB (VmHWM), -1 where it cannot be read.
long peak_resident_mib()
{
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib < 0 ? -1 : kib / 1024;
}

enum class Entry { single, batch_of_one };

void PrintTo(Entry e, std::ostream *os) { *os << (e == Entry::single ? "CSVD" : "CSVDBatch of one matrix"); }

class RowsPastInt : public testing::TestWithParam<Entry> {};

TEST_P(RowsPastInt, LastRowCounts)
{
    if (sizeof(void *) < 8) GTEST_SKIP() << "a 16 GiB matrix needs a 64-bit address space";
    SparseStorage a(kRows);
    if (a.data() == nullptr) GTEST_SKIP() << "the system refuses a 16 GiB mapping without reservation";
    a.at(kRows - 1, 0) = ComplexF{0.0f, 3.0f};
    float s[1] = {-1.0f};
    ComplexF V[1 * MaxDim] = {};

    if (GetParam() == Entry::single) {
        EXPECT_EQ(CSVDCheck(a.data(), kRows, 1, 0, 0, 1, s, nullptr, V), 0);
        CSVD(a.data(), kRows, 1, 0, 0, 1, s, nullptr, V);
    } else {
        EXPECT_EQ(CSVDBatchCheck(1, a.data(), 0, kRows, 1, 0, 0, 1, s, 0, nullptr, 0, V, 0), 0);
        CSVDBatch(1, a.data(), 0, kRows, 1, 0, 0, 1, s, 0, nullptr, 0, V, 0);
    }

    EXPECT_EQ(s[0], 3.0f);
    EXPECT_EQ(V[0].re, 1.0f);
    EXPECT_EQ(V[0].im, 0.0f);
    // The reflection's vector: the last row keeps its entry, row 0 holds the diagonal.
    EXPECT_EQ(a.at(kRows - 1, 0).im, 3.0f);
    EXPECT_EQ(a.at(0, 0).re, 3.0f);
    // The call must leave the mapping sparse: a routine that wrote every row would take the
    // whole 16 GiB (and this test a machine's memory).
    const long peak = peak_resident_mib();
    if (peak >= 0) {
        EXPECT_LT(peak, 512) << "peak resident memory " << peak << " MiB";
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, RowsPastInt, testing::Values(Entry::single, Entry::batch_of_one),
                         [](const testing::TestParamInfo<Entry> &info) {
                             return std::string(info.param == Entry::single ? "CSVD" : "CSVDBatch");
                         });

}  // namespace
