// Hand-built extended dialog templates (docs/formats/dialog-template.md) for the tests of the code
// that writes or reads them: little-endian fields appended one by one, so a test spells out every byte
// it expects without going through the code under test.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vesku::test {

struct DialogTemplateBytes {
    std::vector<uint8_t> b;

    DialogTemplateBytes& W(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    DialogTemplateBytes& D(uint32_t v) { return W(v & 0xFFFF).W(v >> 16); }
    DialogTemplateBytes& B(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // UTF-16 code units and the ending 0 word.
    DialogTemplateBytes& S(std::u16string_view text) {
        for (char16_t c : text) W(c);
        return W(0);
    }
    DialogTemplateBytes& Align() {
        while (b.size() % 4 != 0) b.push_back(0);
        return *this;
    }
    // The header up to its rectangle; menu, class, title and font follow.
    DialogTemplateBytes& Header(uint32_t style, uint32_t exStyle, uint16_t count, int16_t x, int16_t y, int16_t cx,
                                int16_t cy) {
        W(1).W(0xFFFF).D(0).D(exStyle).D(style).W(count);
        return W(static_cast<uint16_t>(x))
            .W(static_cast<uint16_t>(y))
            .W(static_cast<uint16_t>(cx))
            .W(static_cast<uint16_t>(cy));
    }
    DialogTemplateBytes& Font(uint16_t points, uint16_t weight, uint8_t italic, uint8_t charSet,
                              std::u16string_view face) {
        return W(points).W(weight).B(italic).B(charSet).S(face);
    }
    // An item at the next 4-byte boundary, up to its id; class, title and creation data follow.
    DialogTemplateBytes& Item(uint32_t style, uint32_t exStyle, int16_t x, int16_t y, int16_t cx, int16_t cy,
                              uint32_t id) {
        Align().D(0).D(exStyle).D(style);
        W(static_cast<uint16_t>(x))
            .W(static_cast<uint16_t>(y))
            .W(static_cast<uint16_t>(cx))
            .W(static_cast<uint16_t>(cy));
        return D(id);
    }
};

}  // namespace vesku::test
