/*
 * Scales 32-bit images by turning a filter curve into integer weights and summing source bytes
 * with them. BuildFilterWeights works out, for one dimension, which source samples reach each
 * destination sample and how strongly. ApplyFilterWeights runs such a table along one line of
 * pixels, a row or a column depending on the steps it is given. ResampleTwoPass joins the two: it
 * goes through a middle image of the new width and old height, and builds a table only for a
 * dimension that changes.
 */
#include "ui/toolkit/skin/skin_resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace JUXGDI {

double CBilinearFilter::Filter(double x) const {
    // The weight reaches exactly 0 at distance 1, and BuildFilterWeights relies on that exact 0 to
    // trim its window.
    double a = std::fabs(x);
    return a < Width() ? Width() - a : 0.0;
}

double CGaussianFilter::Filter(double x) const {
    // The comparison is strict, so a sample exactly 3 away still has a small weight.
    // BuildFilterWeights then keeps 7 taps, not 5, at an integer centre when enlarging.
    if (std::fabs(x) > Width()) return 0.0;
    return std::exp(-0.5 * x * x) / std::sqrt(6.283185307179586);
}

FilterWeightTable BuildFilterWeights(SkinFilterKind kind, int32_t n, int32_t m) {
    CBilinearFilter bilinear;
    CGaussianFilter gaussian;
    const CGenericFilter& filter = kind == SkinFilterKind::Gaussian ? static_cast<const CGenericFilter&>(gaussian)
                                                                    : static_cast<const CGenericFilter&>(bilinear);
    FilterWeightTable table;
    // Destination samples per source sample. Below 1 the image shrinks and the filter is stretched
    // to cover the skipped samples: 7 to 3 gives scale 3/7, support 1 / (3/7) = 2.33 for the
    // bilinear filter, and ceil(2.33) x 2 + 2 = 8 taps.
    double scale = static_cast<double>(n) / m;
    double support = filter.Width();
    double argumentScale = 1.0;
    if (scale < 1.0) {
        support = filter.Width() / scale;
        argumentScale = scale;
    }
    table.taps = static_cast<int32_t>(std::ceil(support)) * 2 + 2;
    table.first.resize(n);
    table.count.resize(n);
    table.weights.assign(static_cast<size_t>(n) * table.taps, 0);
    std::vector<double> w(table.taps);
    for (int32_t i = 0; i < n; ++i) {
        double centre = i / scale;
        int32_t first = std::max(0, static_cast<int32_t>(std::floor(centre - support)));
        int32_t last = std::min(m - 1, static_cast<int32_t>(std::ceil(centre + support)));
        // Both `w` and the entry's slice of `weights` hold `taps` values, so a wider window would
        // write past them.
        while (last - first + 1 > table.taps) {
            if (first >= m)
                --last;
            else
                ++first;
        }
        // Leading zero weights move the window's start; the first zero after a non-zero one ends it.
        int32_t taken = 0;
        int32_t start = first;
        for (int32_t j = first; j <= last; ++j) {
            // The distance is shrunk by the same factor that widened the support. The factor on
            // the result cancels out when the weights are divided by their sum.
            double weight = filter.Filter((centre - j) * argumentScale) * argumentScale;
            if (weight == 0.0) {
                if (taken) break;
                start = j + 1;
                continue;
            }
            w[taken++] = weight;
        }
        if (!taken) start = first;  // no taps: one weight 0 at the first index
        double sum = 0.0;
        for (int32_t k = 0; k < taken; ++k) sum += w[k];
        int32_t* out = table.weights.data() + static_cast<size_t>(i) * table.taps;
        for (int32_t k = 0; k < taken; ++k) {
            // Dividing by the sum makes up for taps cut off at the image border. For 3 to 7, entry
            // 1 is centred at 3/7, so its weights 4/7 and 3/7 become 37448 and 28086. Truncation
            // keeps an entry's total at or below 65535.
            out[k] = static_cast<int32_t>((sum > 0.0 ? w[k] / sum : w[k]) * 65535.0);
        }
        table.first[i] = start;
        table.count[i] = taken ? taken : 1;
    }
    return table;
}

void ApplyFilterWeights(const FilterWeightTable& table, const uint32_t* src, ptrdiff_t srcStep, uint32_t* dst,
                        ptrdiff_t dstStep) {
    const int32_t n = static_cast<int32_t>(table.first.size());
    for (int32_t i = 0; i < n; ++i) {
        const int32_t* w = table.Weights(i);
        const uint32_t* s = src + table.first[i] * srcStep;
        uint64_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
        for (int32_t k = 0; k < table.count[i]; ++k, s += srcStep) {
            uint32_t p = *s;
            uint64_t wk = static_cast<uint32_t>(w[k]);
            b0 += wk * (p & 0xFF);
            b1 += wk * ((p >> 8) & 0xFF);
            b2 += wk * ((p >> 16) & 0xFF);
            b3 += wk * (p >> 24);
        }
        // Normalised weights give at most 254, so the cap matters for tables filled by hand: two
        // weights of 65535 on a byte of 255 give 509, which would spill into the next byte.
        auto clamp = [](uint64_t sum) -> uint32_t {
            uint64_t v = sum >> 16;
            return v >= 256 ? 255u : static_cast<uint32_t>(v);
        };
        dst[i * dstStep] = clamp(b3) << 24 | clamp(b2) << 16 | clamp(b1) << 8 | clamp(b0);
    }
}

void ResampleTwoPass(SkinFilterKind kind, const uint32_t* src, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
                     uint32_t* dst) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    // The source is read completely into this buffer before `dst` is written.
    std::vector<uint32_t> middle(static_cast<size_t>(dw) * sh);
    if (dw == sw) {
        // Copying keeps the bytes exact; a weighted pass would turn 255 into 254, and the Gaussian
        // would also blur.
        std::memcpy(middle.data(), src, middle.size() * 4);
    } else {
        FilterWeightTable table = BuildFilterWeights(kind, dw, sw);
        for (int32_t y = 0; y < sh; ++y) {
            ApplyFilterWeights(table, src + static_cast<size_t>(y) * sw, 1, middle.data() + static_cast<size_t>(y) * dw,
                               1);
        }
    }
    if (dh == sh) {
        std::memcpy(dst, middle.data(), middle.size() * 4);
        return;
    }
    // The vertical pass walks whole rows (the same sums as ApplyFilterWeights down each column,
    // in cache order): every destination row accumulates its source rows per byte.
    FilterWeightTable table = BuildFilterWeights(kind, dh, sh);
    // 32 bits are enough here because an entry's weights total at most 65535, and 65535 x 255 =
    // 16711425.
    std::vector<uint32_t> sums(static_cast<size_t>(dw) * 4);
    for (int32_t y = 0; y < dh; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int32_t* w = table.Weights(y);
        for (int32_t k = 0; k < table.count[y]; ++k) {
            const uint32_t wk = static_cast<uint32_t>(w[k]);
            const uint32_t* row = middle.data() + static_cast<size_t>(table.first[y] + k) * dw;
            uint32_t* acc = sums.data();
            for (int32_t x = 0; x < dw; ++x, acc += 4) {
                const uint32_t p = row[x];
                acc[0] += wk * (p & 0xFF);
                acc[1] += wk * ((p >> 8) & 0xFF);
                acc[2] += wk * ((p >> 16) & 0xFF);
                acc[3] += wk * (p >> 24);
            }
        }
        uint32_t* out = dst + static_cast<size_t>(y) * dw;
        const uint32_t* acc = sums.data();
        for (int32_t x = 0; x < dw; ++x, acc += 4) {
            auto clamp = [](uint32_t sum) { return std::min(sum >> 16, 255u); };
            out[x] = clamp(acc[3]) << 24 | clamp(acc[2]) << 16 | clamp(acc[1]) << 8 | clamp(acc[0]);
        }
    }
}

}  // namespace JUXGDI
