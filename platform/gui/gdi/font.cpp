// Font objects over FreeType faces found through fontconfig.
#include "platform/gui/gdi/font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/base/diagnostics.h"
#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"

namespace vesku::platform::gui::detail {

namespace {

// The process's FreeType library and fontconfig setup; freed at exit so that leak checks see none.
struct FontSystem {
    // Guards the members below, and the opening and closing of faces, which change the library's
    // own list. A face takes this mutex while holding its m_lock, so never take an m_lock while
    // holding this one. It is not recursive: callers must have let go of it before calling
    // MatchFile or MatchFileFor.
    std::mutex mutex;
    FT_Library library = nullptr;
    FcConfig* config = nullptr;
    // Tells "not tried yet" from "tried and failed": after a failed load config stays null and is
    // not loaded again until UseFontConfigFile is called.
    bool configLoaded = false;

    ~FontSystem() {
        std::lock_guard lock(mutex);
        // The configuration has to be released before FcFini takes down fontconfig's own state.
        if (config) FcConfigDestroy(config);
        FcFini();
        // FreeType closes the faces still open along with their library. That is why ~FontFace
        // closes nothing once the library is null.
        if (library) FT_Done_FreeType(library);
        library = nullptr;
    }

    // Lock held.
    bool EnsureLocked() {
        // The library is made here even when UseFontConfigFile has already supplied a
        // configuration. Code that opens a face relies on a successful match having passed through
        // this line first.
        if (!library && FT_Init_FreeType(&library) != 0) return false;
        if (!configLoaded) {
            config = FcInitLoadConfigAndFonts();
            configLoaded = true;
        }
        return config != nullptr;
    }
};

// Built on the first call, which the language makes safe between threads, and destroyed at exit.
FontSystem& System() {
    static FontSystem system;
    return system;
}

// Compared as whole names after Lower, so entries must be in lower case. A name that merely begins
// like one of them falls through to the sans family.
constexpr std::u16string_view kSerifFaces[] = {
    u"times new roman", u"times",        u"georgia",           u"serif",   u"dejavu serif",
    u"garamond",        u"book antiqua", u"palatino linotype", u"cambria", u"century schoolbook",
};
constexpr std::u16string_view kMonoFaces[] = {
    u"courier new",      u"courier",  u"consolas", u"lucida console",         u"monospace",
    u"dejavu sans mono", u"fixedsys", u"terminal", u"lucida sans typewriter",
};

// Folds A to Z and leaves every other character as it is, which is enough for the ASCII names in
// the two lists.
std::u16string Lower(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// Halves go away from zero: 12.5 becomes 13 and -2.5 becomes -3.
int Round(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

// Never answers null: an unknown or empty name gets the sans family. "Courier New" is folded to
// "courier new" and found in the second list. The result is a literal, so callers may keep the
// pointer.
const char* FamilyForFace(std::u16string_view faceName) {
    const std::u16string name = Lower(faceName);
    for (std::u16string_view serif : kSerifFaces)
        if (name == serif) return "DejaVu Serif";
    for (std::u16string_view mono : kMonoFaces)
        if (name == mono) return "DejaVu Sans Mono";
    return "DejaVu Sans";
}

bool UseFontConfigFile(const char* file) {
    FontSystem& system = System();
    std::lock_guard lock(system.mutex);
    // Open faces do not depend on the configuration: they hold FreeType faces and their own copies
    // of the paths.
    if (system.config) FcConfigDestroy(system.config);
    system.config = nullptr;
    // Set before loading, so that a file that fails to load leaves the process without fonts
    // rather than letting the next EnsureLocked quietly load the system's setup.
    system.configLoaded = true;
    if (!file) {
        system.config = FcInitLoadConfigAndFonts();
        return system.config != nullptr;
    }
    system.config = FcConfigCreate();
    if (!system.config) return false;
    // A file that parses but names no font directories still succeeds; it gives an empty font set,
    // and it is the later matches that fail.
    if (!FcConfigParseAndLoad(system.config, reinterpret_cast<const FcChar8*>(file), FcTrue) ||
        !FcConfigBuildFonts(system.config)) {
        FcConfigDestroy(system.config);
        system.config = nullptr;
        return false;
    }
    return true;
}

// Needs i < text.size(). It moves i on by one or two, so a loop over a text always ends. A
// surrogate without its partner comes back as it is and counts as one character.
char32_t NextChar(std::u16string_view text, size_t& i) {
    const char16_t c = text[i++];
    if (c >= 0xD800 && c < 0xDC00 && i < text.size() && text[i] >= 0xDC00 && text[i] < 0xE000) {
        const char16_t low = text[i++];
        // Each half carries ten bits. For D83D DE00 that is 0x3D << 10 = 0xF400 plus 0x200, and
        // with 0x10000 added the result is 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (low - 0xDC00);
    }
    return c;
}

namespace {

// The ranges below the space and from DEL up to 0x9F. Advance and Glyph both ask this first, so
// such a character is measured as nothing and drawn as nothing.
bool IsControl(char32_t ch) { return ch < 0x20 || (ch >= 0x7F && ch < 0xA0); }

// The file of the family in the style, from fontconfig; empty when it has none of that family.
bool MatchFile(const char* family, bool bold, bool italic, std::string* file, int* index, bool* matchedSlant) {
    FontSystem& system = System();
    // Held for the whole query, because UseFontConfigFile may destroy the configuration from
    // another thread.
    std::lock_guard lock(system.mutex);
    if (!system.EnsureLocked()) return false;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    // Two weights are asked for, regular and bold; the finer steps of a logical font are folded
    // into these by Open.
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_OBLIQUE : FC_SLANT_ROMAN);
    FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
    // The configuration's rules and then the defaults must be applied before matching; FcFontMatch
    // expects a completed pattern.
    FcConfigSubstitute(system.config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // Answers the nearest font there is, even one of a quite different family, so a result alone
    // does not mean success.
    FcPattern* match = FcFontMatch(system.config, pattern, &result);
    FcPatternDestroy(pattern);
    bool found = false;
    if (match) {
        // Pinned: the match counts only when the family is the one asked for.
        FcChar8* name = nullptr;
        // A font may list several family names, so each is compared. The comparison is exact, case
        // included.
        for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i)
            if (std::strcmp(reinterpret_cast<const char*>(name), family) == 0) found = true;
        FcChar8* path = nullptr;
        int slant = FC_SLANT_ROMAN;
        if (found && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
            *file = reinterpret_cast<const char*>(path);
            // The strings read here belong to the match, so the path is copied out before the
            // match is destroyed. A match without an index means the first face in the file.
            if (FcPatternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch) *index = 0;
            // A match that states no slant counts as upright, which makes Open slant the glyphs
            // itself.
            FcPatternGetInteger(match, FC_SLANT, 0, &slant);
            *matchedSlant = slant != FC_SLANT_ROMAN;
        } else {
            found = false;
        }
        FcPatternDestroy(match);
    }
    return found;
}

// The file of a face of the style that has ch, from fontconfig; false when none has it.
bool MatchFileFor(char32_t ch, bool bold, bool italic, std::string* file, int* index) {
    FontSystem& system = System();
    std::lock_guard lock(system.mutex);
    if (!system.EnsureLocked()) return false;
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, static_cast<FcChar32>(ch));
    // The pattern names a character and no family, so fonts outside DejaVu may answer.
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_OBLIQUE : FC_SLANT_ROMAN);
    // Outline fonts are wanted, as the face is set to this font's exact size and loaded without
    // embedded bitmaps.
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(system.config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(system.config, pattern, &result);
    FcPatternDestroy(pattern);
    FcCharSetDestroy(wanted);
    bool found = false;
    if (match) {
        // The best match need not have it (fontconfig ranks the language and family first).
        FcCharSet* has = nullptr;
        FcChar8* path = nullptr;
        if (FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch &&
            FcCharSetHasChar(has, static_cast<FcChar32>(ch)) &&
            FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
            *file = reinterpret_cast<const char*>(path);
            if (FcPatternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch) *index = 0;
            found = true;
        }
        FcPatternDestroy(match);
    }
    return found;
}

}  // namespace

std::shared_ptr<FontFace> FontFace::Open(const LOGFONTW& logFont) {
    // The name may fill the whole array without a terminator, so the count stops at LF_FACESIZE.
    size_t nameLength = 0;
    while (nameLength < LF_FACESIZE && logFont.lfFaceName[nameLength]) ++nameLength;
    const char* family = FamilyForFace(std::u16string_view(logFont.lfFaceName, nameLength));
    // FW_SEMIBOLD is the threshold: a weight of 500 is drawn regular and 600 bold.
    const bool bold = logFont.lfWeight >= FW_SEMIBOLD;
    const bool italic = logFont.lfItalic != 0;
    std::string file;
    int index = 0;
    bool slanted = false;
    if (!MatchFile(family, bold, italic, &file, &index, &slanted)) {
        ReportDiagnostic(std::string("No \"") + family +
                         "\" font file was found through fontconfig; text needs the fonts-dejavu-core package.");
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The constructor is private, so make_shared cannot reach it. Until m_face is set the
    // destructor does nothing, which covers the early return below.
    std::shared_ptr<FontFace> font(new FontFace);
    FT_Face face = nullptr;
    {
        FontSystem& system = System();
        std::lock_guard lock(system.mutex);
        if (FT_New_Face(system.library, file.c_str(), index, &face) != 0) face = nullptr;
    }
    if (!face) {
        ReportDiagnostic("The font file " + file + " could not be opened.");
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    font->m_face = face;
    font->m_family = family;
    font->m_file = file;
    font->m_bold = bold;
    font->m_oblique = italic;
    // Slanting is added to an upright file only; a file that is already oblique would otherwise
    // lean twice.
    font->m_syntheticOblique = italic && !slanted;
    font->m_underline = logFont.lfUnderline != 0;
    font->m_strikeOut = logFont.lfStrikeOut != 0;
    font->m_mono = logFont.lfQuality == NONANTIALIASED_QUALITY;

    // Null when the font has no OS/2 table; the general face values then stand in. FreeType's
    // descender is negative below the baseline, hence the sign change to match usWinDescent.
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const double upem = face->units_per_EM;
    const double winAscent = os2 ? os2->usWinAscent : face->ascender;
    const double winDescent = os2 ? os2->usWinDescent : -face->descender;
    // Negative heights are the em size, positive ones the cell height, 0 the default size.
    const LONG height = logFont.lfHeight == 0 ? -11 : logFont.lfHeight;
    // A cell height is turned into an em by the font's proportions. With 2048 units to the em and
    // ascent plus descent of 2400, a height of 24 gives 24 * 2048 / 2400 = 20.48 pixels.
    double em = height < 0 ? -static_cast<double>(height) : height * upem / (winAscent + winDescent);
    // Keeps tiny heights from giving a size below one pixel.
    em = std::max(em, 1.0);
    // In 64ths, so the em keeps its fraction: 20.48 becomes 1311. At 72 dpi a point is a pixel, so
    // FreeType takes this as the size in pixels.
    font->m_charSize = std::lround(em * 64);
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(font->m_charSize), 72, 72);
    FontMetrics& m = font->m_metrics;
    const double scale = em / upem;
    m.em = Round(em);
    m.ascent = Round(winAscent * scale);
    // For a cell height the descent is what the ascent leaves over, so the height comes out
    // exactly as asked. With 12.5 and 3.5 in a cell of 16, rounding both would give 13 + 4 = 17;
    // the remainder gives 13 + 3.
    m.descent = height > 0 ? static_cast<int>(height) - m.ascent : Round(winDescent * scale);
    m.height = m.ascent + m.descent;
    m.internalLeading = m.height - m.em;
    m.aveCharWidth = Round((os2 ? os2->xAvgCharWidth : face->max_advance_width / 2) * scale);
    m.maxCharWidth = Round(face->max_advance_width * scale);
    m.underlineThickness = std::max(1, Round(face->underline_thickness * scale));
    // FreeType gives the middle of the underline, negative below the baseline; half the thickness
    // less is its top. A position of -200 and a thickness of 100 at a scale of 0.01 give 2 - 0.5 =
    // 1.5, rounded to 2. At least 1, so the rule stays off the baseline.
    m.underlineOffset = std::max(1, Round(-face->underline_position * scale - face->underline_thickness * scale / 2));
    m.strikeThickness = std::max(1, Round((os2 ? os2->yStrikeoutSize : face->underline_thickness) * scale));
    m.strikeOffset = Round((os2 ? os2->yStrikeoutPosition : upem / 4) * scale);
    // -1 marks an advance not measured yet; 0 is a valid answer and cannot serve as the mark.
    std::fill(std::begin(font->m_asciiAdvance), std::end(font->m_asciiAdvance), -1);
    return font;
}

FontFace::~FontFace() {
    if (!m_face) return;
    FontSystem& system = System();
    std::lock_guard lock(system.mutex);
    if (!system.library) return;
    FT_Done_Face(static_cast<FT_Face>(m_face));
    // Entries are null for files that could not be opened. m_faceFor borrows its pointers from
    // here and from m_face, so nothing is released through it.
    for (auto& [file, face] : m_fallbackFaces)
        if (face) FT_Done_Face(static_cast<FT_Face>(face));
}

unsigned FontFace::GlyphIndex(char32_t ch) const {
    // A missing character gives index 0, the face's .notdef glyph.
    return FT_Get_Char_Index(static_cast<FT_Face>(m_face), ch);
}

// The caller holds m_lock. The font's own face is asked first, then the remembered answers, and
// fontconfig last, since a match is the costly step. ASCII skips all of this and stays with the
// own face.
void* FontFace::FaceForLocked(char32_t ch) {
    if (ch < 128 || GlyphIndex(ch) != 0) return m_face;
    if (auto it = m_faceFor.find(ch); it != m_faceFor.end()) return it->second;
    void* chosen = m_face;
    std::string file;
    int index = 0;
    // When fontconfig names this font's own file nothing is gained by opening it: that face has
    // just been found to lack the character.
    if (MatchFileFor(ch, m_bold, m_oblique, &file, &index) && file != m_file) {
        // The index is part of the key because one collection file can hold several faces.
        const std::string key = file + "#" + std::to_string(index);
        auto it = m_fallbackFaces.find(key);
        if (it == m_fallbackFaces.end()) {
            FT_Face face = nullptr;
            {
                FontSystem& system = System();
                std::lock_guard lock(system.mutex);
                if (FT_New_Face(system.library, file.c_str(), index, &face) != 0) face = nullptr;
            }
            // The same size as the main face, so both kinds of glyph share one em on a line.
            if (face) FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(m_charSize), 72, 72);
            // A face that failed to open is stored as null, so the file is not tried again for the
            // next character.
            it = m_fallbackFaces.emplace(key, face).first;
        }
        // The opened face is asked as well, since its own character map decides what gets drawn.
        // Without a glyph there the font's own missing glyph is used.
        if (it->second && FT_Get_Char_Index(static_cast<FT_Face>(it->second), ch) != 0) chosen = it->second;
    }
    // Bounded like the glyph cache; a character looked up again costs one fontconfig match.
    if (m_faceFor.size() >= kGlyphCacheLimit * 4) m_faceFor.clear();
    // Characters that no face has are remembered too. Clearing this map closes no face; those stay
    // in m_fallbackFaces until the font goes.
    m_faceFor.emplace(ch, chosen);
    return chosen;
}

// The caller holds m_lock and must copy what it needs before letting go: the slot belongs to the
// face, and the next load on that face overwrites it.
void* FontFace::LoadLocked(char32_t ch, bool render) {
    FT_Face face = static_cast<FT_Face>(FaceForLocked(ch));
    const FT_Int32 target = m_mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL;
    const unsigned glyph = FT_Get_Char_Index(face, ch);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP | target) != 0) return nullptr;
    // Works on the outline, so it has to come before rendering turns the glyph into a bitmap.
    if (m_syntheticOblique) FT_GlyphSlot_Oblique(face->glyph);
    if (render && FT_Render_Glyph(face->glyph, m_mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) != 0)
        return nullptr;
    return face->glyph;
}

int FontFace::Advance(char32_t ch) {
    if (IsControl(ch)) return 0;
    std::lock_guard lock(m_lock);
    // ASCII advances sit in an array and the rest in a map, so common text is measured without
    // hashing.
    if (ch < 128 && m_asciiAdvance[ch] >= 0) return m_asciiAdvance[ch];
    if (ch >= 128) {
        auto it = m_advances.find(ch);
        if (it != m_advances.end()) return it->second;
    }
    // A glyph that fails to load keeps 0, and that is remembered like any other advance. Otherwise
    // 64ths are rounded to whole pixels: 480, or 7.5 pixels, gives (480 + 32) >> 6 = 8.
    int advance = 0;
    if (auto* slot = static_cast<FT_GlyphSlot>(LoadLocked(ch, false)))
        advance = static_cast<int>((slot->advance.x + 32) >> 6);
    // Unlike the glyph cache, a full map is kept as it is; further characters are measured anew on
    // each call.
    if (ch < 128)
        m_asciiAdvance[ch] = advance;
    else if (m_advances.size() < kGlyphCacheLimit * 4)
        m_advances.emplace(ch, advance);
    return advance;
}

std::shared_ptr<const GlyphImage> FontFace::Glyph(char32_t ch) {
    static const auto kEmpty = std::make_shared<const GlyphImage>();
    if (IsControl(ch)) return kEmpty;
    std::lock_guard lock(m_lock);
    auto it = m_glyphs.find(ch);
    if (it != m_glyphs.end()) return it->second;
    // If loading or rendering fails this stays blank with no advance, and the blank is cached, so
    // the failure is not repeated on each draw.
    auto glyph = std::make_shared<GlyphImage>();
    if (auto* slot = static_cast<FT_GlyphSlot>(LoadLocked(ch, true))) {
        const FT_Bitmap& bitmap = slot->bitmap;
        glyph->advance = static_cast<int>((slot->advance.x + 32) >> 6);
        glyph->left = slot->bitmap_left;
        glyph->top = slot->bitmap_top;
        glyph->width = static_cast<int>(bitmap.width);
        glyph->rows = static_cast<int>(bitmap.rows);
        glyph->coverage.resize(static_cast<size_t>(glyph->width) * glyph->rows);
        for (int y = 0; y < glyph->rows; ++y) {
            // FreeType's rows may be padded, so they are stepped by pitch, while the coverage is
            // packed at exactly width bytes a row.
            const uint8_t* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
            uint8_t* out = glyph->coverage.data() + static_cast<size_t>(y) * glyph->width;
            // One-bit rows hold eight pixels to a byte, leftmost in the highest bit: x = 10 is bit
            // 5 of byte 1. Both kinds come out as 0 to 255, so callers need not know the quality.
            for (int x = 0; x < glyph->width; ++x)
                out[x] = bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0) : row[x];
        }
    }
    // Bounded: a full cache starts over rather than growing with every character ever drawn.
    if (m_glyphs.size() >= kGlyphCacheLimit) m_glyphs.clear();
    m_glyphs.emplace(ch, glyph);
    // Shared with the cache, so an image in use outlives a clearing of the cache by another
    // thread.
    return glyph;
}

void FontFace::ClearGlyphCache() {
    std::lock_guard lock(m_lock);
    m_glyphs.clear();
}

size_t FontFace::CachedGlyphs() {
    std::lock_guard lock(m_lock);
    return m_glyphs.size();
}

// The caller shares the face, which therefore stays usable after the font handle is deleted.
std::shared_ptr<FontFace> FaceOf(HFONT font) {
    auto object = Find<FontObject>(font, ObjectKind::kFont);
    return object ? object->face : nullptr;
}

namespace {

HFONT NewFont(const LOGFONTW& logFont, bool stock) {
    // Opened before the object is made, so a failure leaves no handle behind; Open has already set
    // the last error.
    auto face = FontFace::Open(logFont);
    if (!face) return nullptr;
    auto object = std::make_shared<FontObject>();
    object->kind = ObjectKind::kFont;
    object->stock = stock;
    // Kept as the caller gave it, not as it was mapped, so the original face name and height can
    // be read back.
    object->logFont = logFont;
    object->face = std::move(face);
    return reinterpret_cast<HFONT>(AddObject(std::move(object)));
}

}  // namespace

// The index is ignored: each stock font made here gets the same face at an em of 11 pixels.
HGDIOBJ MakeStockFont(int) {
    LOGFONTW logFont{};
    logFont.lfHeight = -11;
    logFont.lfWeight = FW_NORMAL;
    logFont.lfCharSet = DEFAULT_CHARSET;
    static constexpr char16_t kName[] = u"MS Shell Dlg";
    std::copy(std::begin(kName), std::end(kName), logFont.lfFaceName);
    return NewFont(logFont, true);
}

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

HFONT CreateFontIndirectW(const LOGFONTW* logFont) {
    if (!logFont) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewFont(*logFont, false);
}

BOOL GetTextMetricsW(HDC dcHandle, TEXTMETRICW* metrics) {
    auto dc = FindDc(dcHandle);
    // On failure the caller's structure is left untouched.
    if (!dc || !metrics) return FALSE;
    auto font = FontOfDc(*dc);
    if (!font) return FALSE;
    const FontMetrics& m = font->face->Metrics();
    *metrics = TEXTMETRICW{};
    metrics->tmHeight = m.height;
    metrics->tmAscent = m.ascent;
    metrics->tmDescent = m.descent;
    metrics->tmInternalLeading = m.internalLeading;
    metrics->tmAveCharWidth = m.aveCharWidth;
    metrics->tmMaxCharWidth = m.maxCharWidth;
    // The weight drawn, not the one asked for: a font made with 500 reports FW_NORMAL and one made
    // with 600 FW_BOLD.
    metrics->tmWeight = font->face->Bold() ? FW_BOLD : FW_NORMAL;
    metrics->tmDigitizedAspectX = 96;
    metrics->tmDigitizedAspectY = 96;
    metrics->tmFirstChar = 0x20;
    metrics->tmLastChar = 0xFFFC;
    metrics->tmDefaultChar = 0x1F;
    metrics->tmBreakChar = 0x20;
    metrics->tmItalic = font->face->Oblique();
    metrics->tmUnderlined = font->face->Underline();
    metrics->tmStruckOut = font->face->StrikeOut();
    metrics->tmPitchAndFamily = 0x06;  // TMPF_VECTOR | TMPF_TRUETYPE
    metrics->tmCharSet = font->logFont.lfCharSet;
    return TRUE;
}
