// The skin's image files: the program's own JUXRGBA raw format (docs/formats/juxrgba.md) and PNG
// (through libpng 1.6). Both decode to 32-bit 0xAARRGGBB pixels, straight alpha, rows top first.
//
// Every size read from a file is computed in 64 bits and bounded before anything is allocated:
// pictures higher than 16384 rows are refused in both formats. GUI thread only.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace JUXGDI {

struct SkinPicture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // width x height
};

inline constexpr size_t kJuxRgbaHeaderSize = 44;
// The largest picture height either format accepts (the cell height limit).
inline constexpr uint32_t kSkinMaxPictureHeight = 16384;

// True when `bytes` is a JUXRGBA file that decodes; false (nothing written) otherwise.
bool ReadJuxRgbaHeader(SkinPicture* out, const uint8_t* bytes, size_t size);

// Turns rows of RGBA quadruples into 0xAARRGGBB words; refused when width x height passes 32 bits.
bool ConvertRgbaRowsToBgra(const uint8_t* const* rows, uint32_t width, uint32_t height, std::vector<uint32_t>* out);

}  // namespace JUXGDI

namespace JUX {

// A PNG decoder: libpng reads the file from memory; the derived class chooses the transforms and
// the row layout.
class CPngImage {
public:
    virtual ~CPngImage() = default;

    // Decodes the file; false for a null or empty buffer, anything libpng refuses, a read past the
    // end of the buffer or a picture out of bounds. Nothing reaches stderr.
    bool Decode(const uint8_t* bytes, size_t size);

    int32_t width = 0;
    int32_t height = 0;
    int32_t bitDepth = 0;
    int32_t colorType = -1;
    size_t rowSize = 0;
    size_t totalSize = 0;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t*> rows;

    // Called by the decoding step (not for other callers).
    virtual void SetTransforms(png_structp png, png_infop info, int type, int depth) = 0;
    // Whether libpng's row size after the transforms is the layout the class asked for (the base:
    // four bytes a pixel). AllocRows must then give rows at least that long.
    virtual bool AcceptsRowBytes(size_t rowBytes) const { return rowBytes == static_cast<size_t>(width) * 4; }
    virtual bool AllocRows(size_t* outRowSize, size_t* outTotalSize) = 0;
};

// 8-bit RGBA output of every PNG type: grey and palette to RGB, 16 bits stripped to 8, a tRNS chunk
// to alpha, and opaque filler alpha (255) for types without alpha.
class CPngImageRGBA : public CPngImage {
public:
    void SetTransforms(png_structp png, png_infop info, int type, int depth) override;
    bool AllocRows(size_t* outRowSize, size_t* outTotalSize) override;
    // The decoded picture as 0xAARRGGBB words.
    bool ToPicture(JUXGDI::SkinPicture* out) const;
};

}  // namespace JUX
