/*
 * Checks the weight tables and the resampler both on their own and against each other. Some tests
 * look at window positions and weights directly, others compare final pixels, and one rebuilds the
 * two-pass result from BuildFilterWeights and ApplyFilterWeights. Many expected values depend on
 * truncation in the 16.16 arithmetic, so a change of rounding shows up here first.
 */
#include "ui/toolkit/skin/skin_resample.h"

#include <gtest/gtest.h>

#include <string>

namespace JUXGDI {
namespace {

TEST(SkinResample, SameSizeCopies) {
    // Bytes of 0xFF would come back as 0xFE if either dimension went through a weighted pass, so
    // equality proves that both were copied.
    std::vector<uint32_t> src = {0x01020304, 0xFFFFFFFF, 0x00000000, 0x80808080, 0x7F00FF01, 0x12345678};
    std::vector<uint32_t> dst(6);
    for (auto kind : {SkinFilterKind::Bilinear, SkinFilterKind::Gaussian}) {
        ResampleTwoPass(kind, src.data(), 3, 2, 3, 2, dst.data());
        EXPECT_EQ(dst, src);
    }
}

TEST(SkinResample, DoublingOnePixelGives254) {
    std::vector<uint32_t> src = {0xFFFFFFFF};
    std::vector<uint32_t> wide(2), high(2);
    // The first call exercises the horizontal pass and the second the vertical one, which have
    // separate summing loops.
    ResampleTwoPass(SkinFilterKind::Bilinear, src.data(), 1, 1, 2, 1, wide.data());
    ResampleTwoPass(SkinFilterKind::Bilinear, src.data(), 1, 1, 1, 2, high.data());
    EXPECT_EQ(wide, (std::vector<uint32_t>{0xFEFEFEFE, 0xFEFEFEFE}));
    EXPECT_EQ(high, wide);
    // The centres are 0 and 0.5, with raw weights 1 and 0.5. Source 0 is the only sample, so
    // normalising lifts both to 65535, and 255 x 65535 >> 16 = 254.
    FilterWeightTable t = BuildFilterWeights(SkinFilterKind::Bilinear, 2, 1);
    EXPECT_EQ(t.first, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(t.count, (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(t.Weights(0)[0], 65535);
    EXPECT_EQ(t.Weights(1)[0], 65535);
}

// The Gaussian rows follow the same sizing rule as the bilinear ones: enlarging keeps support 3,
// so 3 x 2 + 2 = 8 taps, while 7 to 3 widens it to 3 / (3/7) = 7, so 16.
TEST(SkinResample, WeightsOfEachEntrySumToOneWithinTheWindow) {
    struct Case {
        SkinFilterKind kind;
        int32_t n, m, taps;
    } cases[] = {
        {SkinFilterKind::Bilinear, 7, 3, 4},
        {SkinFilterKind::Bilinear, 3, 7, 8},  // shrinking: support 1 / (3/7)
        {SkinFilterKind::Gaussian, 7, 3, 8},
        {SkinFilterKind::Gaussian, 3, 7, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " from " + std::to_string(c.m));
        FilterWeightTable t = BuildFilterWeights(c.kind, c.n, c.m);
        EXPECT_EQ(t.taps, c.taps);
        for (int32_t i = 0; i < c.n; ++i) {
            // These four limits keep a pass from reading outside the source line or the entry's
            // own weights. They are assertions because the loop below indexes with them.
            ASSERT_GE(t.first[i], 0);
            ASSERT_GE(t.count[i], 1);
            ASSERT_LE(t.count[i], t.taps);
            ASSERT_LE(t.first[i] + t.count[i], c.m);
            int64_t sum = 0;
            for (int32_t k = 0; k < t.count[i]; ++k) {
                // Zero weights are trimmed from both ends of the window, so a stored 0 would mean
                // that a tap is wasted.
                EXPECT_GT(t.Weights(i)[k], 0) << i << " tap " << k;
                sum += t.Weights(i)[k];
            }
            EXPECT_LE(sum, 65535) << i;
            EXPECT_GE(sum, 65535 - t.count[i]) << i;  // each weight loses under 1 to truncation
        }
    }
    // 3 -> 7 bilinear, no half-pixel offset: destination 0 is source 0 alone, 1 lies at 3/7.
    FilterWeightTable up = BuildFilterWeights(SkinFilterKind::Bilinear, 7, 3);
    EXPECT_EQ(up.first[0], 0);
    EXPECT_EQ(up.count[0], 1);
    EXPECT_EQ(up.first[1], 0);
    EXPECT_EQ(up.count[1], 2);
    // 4/7 of 65535 is 37448.57, which truncates to 37448.
    EXPECT_EQ(up.Weights(1)[0], static_cast<int32_t>((1 - 3.0 / 7) * 65535));
}

TEST(SkinResample, GaussianWindowsAreTrimmedToTheSupport) {
    // The scale is 2, so destination i is centred at i / 2 and the support stays 3.
    FilterWeightTable t = BuildFilterWeights(SkinFilterKind::Gaussian, 40, 20);
    // Destination 1 sits at 0.5: taps 0..3 (4 is 3.5 away, outside the width of 3).
    EXPECT_EQ(t.first[1], 0);
    EXPECT_EQ(t.count[1], 4);
    // Destination 11 sits at 5.5: 2 and 9 are 3.5 away, so 3..8.
    EXPECT_EQ(t.first[11], 3);
    EXPECT_EQ(t.count[11], 6);
    // At an integer centre the taps 3 away still count.
    EXPECT_EQ(t.first[10], 2);
    EXPECT_EQ(t.count[10], 7);
}

TEST(SkinResample, SumsSaturateAt255) {
    // Filled by hand because BuildFilterWeights normalises its entries and so cannot produce
    // weights totalling 131070.
    FilterWeightTable t;
    t.taps = 2;
    t.first = {0};
    t.count = {2};
    t.weights = {65535, 65535};
    // The 0xFF bytes are the ones that need the cap: 2 x 255 x 65535 >> 16 = 509.
    uint32_t src[] = {0xFF80FF01, 0xFF80FF01};
    uint32_t dst = 0;
    ApplyFilterWeights(t, src, 1, &dst, 1);
    EXPECT_EQ(dst, 0xFFFFFF01u);  // 2 x 0x80 x 65535 >> 16 = 255; 2 x 1 -> 1
}

// ResampleTwoPass sums its vertical pass row by row in 32 bits instead of calling
// ApplyFilterWeights, so this comparison guards the two loops against drifting apart.
TEST(SkinResample, TwoPassesEqualTheTablesAppliedAlongRowsThenColumns) {
    std::vector<uint32_t> src(11 * 9);
    uint32_t x = 99;
    // Unsigned wraparound gives varied bytes that are the same on every run.
    for (uint32_t& p : src) p = (x = x * 1664525u + 1013904223u);
    struct Size {
        int32_t w, h;
    } sizes[] = {{5, 4}, {23, 20}, {11, 3}, {4, 9}};
    for (auto kind : {SkinFilterKind::Bilinear, SkinFilterKind::Gaussian}) {
        for (const Size& d : sizes) {
            std::vector<uint32_t> got(static_cast<size_t>(d.w) * d.h), middle(static_cast<size_t>(d.w) * 9),
                expected(got.size());
            ResampleTwoPass(kind, src.data(), 11, 9, d.w, d.h, got.data());
            if (d.w == 11) {
                middle = src;  // an unchanged width is copied
            } else {
                FilterWeightTable across = BuildFilterWeights(kind, d.w, 11);
                for (int32_t y = 0; y < 9; ++y) ApplyFilterWeights(across, &src[y * 11], 1, &middle[y * d.w], 1);
            }
            if (d.h == 9) {
                expected = middle;
            } else {
                FilterWeightTable down = BuildFilterWeights(kind, d.h, 9);
                // A step of one row width on both sides makes the pass run down column c.
                for (int32_t c = 0; c < d.w; ++c) ApplyFilterWeights(down, &middle[c], d.w, &expected[c], d.w);
            }
            EXPECT_EQ(got, expected) << d.w << "x" << d.h;
        }
    }
}

TEST(SkinResample, SmoothRampStaysMonotonicBothWays) {
    std::vector<uint32_t> src(8);
    // The byte at bits 16 to 23 climbs from 0 to 224 in steps of 32, while the top byte stays 255.
    for (uint32_t i = 0; i < 8; ++i) src[i] = 0xFF000000u | (i * 32) << 16;
    std::vector<uint32_t> up(20), down(3);
    ResampleTwoPass(SkinFilterKind::Bilinear, src.data(), 8, 1, 20, 1, up.data());
    ResampleTwoPass(SkinFilterKind::Bilinear, src.data(), 8, 1, 3, 1, down.data());
    // Equal neighbours are allowed when enlarging: the last two samples are centred at 7.2 and
    // 7.6, where source 7 alone is in reach, so both get 223.
    for (size_t i = 1; i < up.size(); ++i) EXPECT_GE((up[i] >> 16) & 0xFF, (up[i - 1] >> 16) & 0xFF);
    for (size_t i = 1; i < down.size(); ++i) EXPECT_GT((down[i] >> 16) & 0xFF, (down[i - 1] >> 16) & 0xFF);
    // One weighted pass takes 255 to 254; the unchanged height is copied and costs nothing more.
    for (uint32_t p : up) EXPECT_EQ(p >> 24, 254u);
}

}  // namespace
}  // namespace JUXGDI
