// Image scaling: the filters (bilinear for stretched images, Gaussian for the drop shadow), the
// 16.16 integer weight tables and the separable two-pass resampler over 32-bit pixels, each of the
// four bytes filtered on its own. GUI thread only; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace JUXGDI {

class CGenericFilter {
public:
    explicit CGenericFilter(double width) : width_(width) {}
    virtual ~CGenericFilter() = default;
    // The weight at distance x.
    virtual double Filter(double x) const = 0;
    // Half the support.
    double Width() const { return width_; }

private:
    double width_;
};

// Width 1: 1 - |x| inside the support, else 0.
class CBilinearFilter : public CGenericFilter {
public:
    CBilinearFilter() : CGenericFilter(1.0) {}
    double Filter(double x) const override;
};

// Width 3: the unit normal density inside the support, else 0.
class CGaussianFilter : public CGenericFilter {
public:
    CGaussianFilter() : CGenericFilter(3.0) {}
    double Filter(double x) const override;
};

enum class SkinFilterKind { Bilinear, Gaussian };

// For each of N destination samples the window of source samples [first, first + count) and their
// weights in 16.16 fixed point (weights x 65535, so a full 255 comes out as 254).
struct FilterWeightTable {
    int32_t taps = 0;              // room per entry: ceil(support) x 2 + 2
    std::vector<int32_t> first;    // N entries
    std::vector<int32_t> count;    // N entries
    std::vector<int32_t> weights;  // N x taps
    const int32_t* Weights(int32_t i) const { return weights.data() + static_cast<size_t>(i) * taps; }
};

// The weight table for resampling M source samples to N (both above 0); no half-pixel offset.
FilterWeightTable BuildFilterWeights(SkinFilterKind kind, int32_t n, int32_t m);

// One pass: for each destination sample i (n of them, `dstStep` words apart) the weighted sum of
// the source samples (`srcStep` words apart) of entry i, per byte; the upper 16 bits, or 255
// when they reach 256.
void ApplyFilterWeights(const FilterWeightTable& table, const uint32_t* src, std::ptrdiff_t srcStep, uint32_t* dst,
                        std::ptrdiff_t dstStep);

// Resamples a tightly packed source (sw x sh) into a tightly packed destination (dw x dh):
// horizontally, then vertically; an unchanged dimension is copied.
void ResampleTwoPass(SkinFilterKind kind, const uint32_t* src, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
                     uint32_t* dst);

}  // namespace JUXGDI
