// Fonts inside the drawing layer: the face a logical font maps to, its metrics and its glyphs.
//
// Model: a FontFace is one FreeType face at one pixel size, made for one font object. Faces map to
// the DejaVu families (serif faces to DejaVu Serif, monospace ones to DejaVu Sans Mono, all others
// to DejaVu Sans), found through fontconfig and pinned to those families. Glyphs are FreeType's at
// the pixel size with hinted whole-pixel advances; there is no kerning, no ligatures, no shaping
// and no bidirectional reordering: one character (a surrogate pair is one) is one glyph, missing
// characters draw the face's .notdef glyph, control characters are empty. Each face keeps a
// bounded cache of rendered glyphs and of advances under its own lock, so fonts may be measured
// from any thread. FreeType and fontconfig state is freed at exit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gui/gdi/gdi_types.h"

namespace vesku::platform::gui::detail {

struct GlyphImage {
    int advance = 0;
    int left = 0;  // ink origin from the pen position
    int top = 0;   // ink top above the baseline
    int width = 0;
    int rows = 0;
    std::vector<uint8_t> coverage;  // width x rows, 0-255 (0 or 255 for 1-bit quality)
};

struct FontMetrics {
    int em = 0;
    int ascent = 0;
    int descent = 0;
    int height = 0;
    int internalLeading = 0;
    int aveCharWidth = 0;
    int maxCharWidth = 0;
    int underlineOffset = 0;  // below the baseline, to the line's top
    int underlineThickness = 1;
    int strikeOffset = 0;  // above the baseline, to the line's top
    int strikeThickness = 1;
};

class FontFace {
public:
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    // The face for a logical font; null (and a diagnostic naming fonts-dejavu-core) when fontconfig
    // finds no DejaVu file for it.
    static std::shared_ptr<FontFace> Open(const LOGFONTW& logFont);

    const FontMetrics& Metrics() const { return m_metrics; }
    const std::string& Family() const { return m_family; }
    const std::string& File() const { return m_file; }
    bool Bold() const { return m_bold; }
    bool Oblique() const { return m_oblique; }
    bool Underline() const { return m_underline; }
    bool StrikeOut() const { return m_strikeOut; }
    bool Monochrome() const { return m_mono; }

    // The hinted advance of a character, in whole pixels (0 for control characters).
    int Advance(char32_t ch);
    // The rendered glyph of a character (empty for control characters).
    std::shared_ptr<const GlyphImage> Glyph(char32_t ch);
    // Drops the rendered glyphs (a cold start for measurements).
    void ClearGlyphCache();
    size_t CachedGlyphs();

    static constexpr size_t kGlyphCacheLimit = 1024;

private:
    FontFace() = default;
    unsigned GlyphIndex(char32_t ch) const;
    // The face that draws ch: this font's own when it has the character, else the face fontconfig
    // names for it (as the system's font linking does), else this font's own (its missing glyph).
    void* FaceForLocked(char32_t ch);
    // Loads (and renders) ch into its face's glyph slot; that slot, or null.
    void* LoadLocked(char32_t ch, bool render);

    std::mutex m_lock;
    void* m_face = nullptr;  // FT_Face
    long m_charSize = 0;     // 26.6 points at 72 dpi: the em in pixels, every face alike
    std::unordered_map<std::string, void*> m_fallbackFaces;  // file -> FT_Face, sized as this one
    std::unordered_map<char32_t, void*> m_faceFor;           // a character this face lacks -> its face
    std::string m_family;
    std::string m_file;
    bool m_bold = false;
    bool m_oblique = false;
    bool m_syntheticOblique = false;
    bool m_underline = false;
    bool m_strikeOut = false;
    bool m_mono = false;
    FontMetrics m_metrics;
    int m_asciiAdvance[128];
    std::unordered_map<char32_t, int> m_advances;
    std::unordered_map<char32_t, std::shared_ptr<const GlyphImage>> m_glyphs;
};

// The DejaVu family a face name maps to.
const char* FamilyForFace(std::u16string_view faceName);

// Loads the fontconfig setup from `file` instead of the system's (null: the system's again). Fonts
// made before keep their faces. For tests of a machine without the fonts.
bool UseFontConfigFile(const char* file);

// The face of a font handle, or null.
std::shared_ptr<FontFace> FaceOf(HFONT font);

// Decodes the character at text[i] (a surrogate pair as one) and the index after it.
char32_t NextChar(std::u16string_view text, size_t& i);

}  // namespace vesku::platform::gui::detail
