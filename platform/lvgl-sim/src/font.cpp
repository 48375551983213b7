// Fonts of the LVGL stand-in, rasterised with FreeType: the TinyTTF engine
// over TrueType data and the built-in bitmap fonts (one Debian TrueType font
// linked in, rendered at the size that fills each line height). Also the
// text layout functions.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "internal.h"

// Bounds of the linked TrueType data; its size is their difference.
extern "C" const uint8_t lvsim_builtin_ttf_start[];
extern "C" const uint8_t lvsim_builtin_ttf_end[];

namespace lvsim {
namespace {

// A glyph with present false is a missing glyph. It stays cached so it is not looked up again.
struct GlyphData {
    bool present = false;
    lv_font_glyph_dsc_t dsc{};
    std::vector<uint8_t> bitmap;
};

// One per font, stored in lv_font_t::dsc. `data` is not owned and must outlive the font. The face
// is opened lazily, `failed` stops further attempts after an error, and `cache` holds rendered
// glyphs by code point.
struct FontImpl {
    FontImpl(lv_coord_t lh, lv_coord_t bl, const uint8_t* d, size_t s, int px = 0)
        : line_height(lh), base_line(bl), data(d), size(s), pixel_size(px) {}
    lv_coord_t line_height;  // fixed for built-in fonts, 0: from the face
    lv_coord_t base_line;
    const uint8_t* data = nullptr;
    size_t size = 0;
    int pixel_size = 0;  // 0: chosen from the line height
    FT_Face face = nullptr;
    bool failed = false;
    std::unordered_map<uint32_t, GlyphData> cache;
};

// Created on first call. If initialisation fails it stays null, and every face open fails from
// then on.
FT_Library Library() {
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        if (FT_Init_FreeType(&l) != 0) l = nullptr;
        return l;
    }();
    return lib;
}

bool OpenFace(FontImpl* f) {
    if (f->face) return true;
    if (f->failed || !Library()) return false;
    if (FT_New_Memory_Face(Library(), f->data, static_cast<FT_Long>(f->size), 0, &f->face) != 0) {
        f->face = nullptr;
        f->failed = true;
        return false;
    }
    // The face's ascender-to-descender span per em gives line height per pixel of size. The size
    // is the line height divided by that, rounded: a ratio of 1.2 with a line height of 16 gives
    // 13.
    if (f->pixel_size == 0) {
        double h = static_cast<double>(f->face->ascender - f->face->descender) / f->face->units_per_EM;
        f->pixel_size = std::max(1, static_cast<int>(std::lround(f->line_height / h)));
    }
    FT_Set_Pixel_Sizes(f->face, 0, static_cast<FT_UInt>(f->pixel_size));
    return true;
}

FontImpl* Impl(const lv_font_t* font) { return font ? static_cast<FontImpl*>(const_cast<void*>(font->dsc)) : nullptr; }

const GlyphData* Lookup(const lv_font_t* font, uint32_t letter) {
    FontImpl* f = Impl(font);
    if (!f || !OpenFace(f)) return nullptr;
    auto it = f->cache.find(letter);
    if (it != f->cache.end()) return &it->second;
    // The entry is created before loading, so a missing or failed glyph is cached as absent.
    // Pointers into the unordered_map stay valid as it grows, so callers may keep them.
    GlyphData& g = f->cache[letter];
    FT_UInt index = FT_Get_Char_Index(f->face, letter);
    if (index == 0 || FT_Load_Glyph(f->face, index, FT_LOAD_RENDER) != 0) return &g;
    FT_GlyphSlot slot = f->face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    g.present = true;
    // Advances are 26.6 fixed point; adding 32 before the shift rounds to the nearest pixel.
    g.dsc.adv_w = static_cast<uint16_t>((slot->advance.x + 32) >> 6);
    g.dsc.box_w = static_cast<uint16_t>(bm.width);
    g.dsc.box_h = static_cast<uint16_t>(bm.rows);
    g.dsc.ofs_x = static_cast<int16_t>(slot->bitmap_left);
    // Height of the bitmap's bottom row above the baseline.
    g.dsc.ofs_y = static_cast<int16_t>(slot->bitmap_top - static_cast<int>(bm.rows));
    g.dsc.bpp = 8;
    g.bitmap.resize(static_cast<size_t>(bm.width) * bm.rows);
    for (unsigned y = 0; y < bm.rows; ++y) {
        // Rows are copied one by one because pitch may differ from width. Monochrome bitmaps
        // expand their bits, most significant first, to 0 or 255. Other pixel modes leave the
        // zero-filled bitmap.
        const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
            std::memcpy(&g.bitmap[y * bm.width], row, bm.width);
        else if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
            for (unsigned x = 0; x < bm.width; ++x) g.bitmap[y * bm.width + x] = (row[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
    }
    return &g;
}

// The next letter is ignored, so no kerning is applied.
bool GetDsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t) {
    const GlyphData* g = Lookup(font, letter);
    if (!g || !g->present) return false;
    *dsc = g->dsc;
    return true;
}

const uint8_t* GetBitmap(const lv_font_t* font, uint32_t letter) {
    const GlyphData* g = Lookup(font, letter);
    return g && g->present ? g->bitmap.data() : nullptr;
}

size_t BuiltinSize() { return static_cast<size_t>(lvsim_builtin_ttf_end - lvsim_builtin_ttf_start); }

// A built-in FontImpl with a fixed line height and baseline over the linked data; pixel size 0
// makes OpenFace derive it from the line height.
#define LVSIM_BUILTIN(h, base) \
    FontImpl builtin_##h(h, base, lvsim_builtin_ttf_start, BuiltinSize());

LVSIM_BUILTIN(13, 3)
LVSIM_BUILTIN(15, 3)
LVSIM_BUILTIN(16, 3)
LVSIM_BUILTIN(19, 4)
LVSIM_BUILTIN(22, 4)
LVSIM_BUILTIN(27, 5)
LVSIM_BUILTIN(33, 6)

}  // namespace

// Decodes one UTF-8 sequence and sets *len to its byte count. A bad lead or continuation byte
// returns that single byte as the code point with length 1, so callers always advance. Example:
// bytes C3 A9 give 0xE9. Overlong forms are not rejected.
uint32_t Utf8Next(const char* s, uint32_t* len) {
    auto u = reinterpret_cast<const uint8_t*>(s);
    auto cont = [&](int i) { return (u[i] & 0xC0) == 0x80; };
    if (u[0] < 0x80) { *len = 1; return u[0]; }
    if ((u[0] & 0xE0) == 0xC0 && cont(1)) { *len = 2; return ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu); }
    if ((u[0] & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        *len = 3;
        return ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
    }
    if ((u[0] & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        *len = 4;
        return ((u[0] & 0x07u) << 18) | ((u[1] & 0x3Fu) << 12) | ((u[2] & 0x3Fu) << 6) | (u[3] & 0x3Fu);
    }
    *len = 1;
    return u[0];
}

// The bitmap points into the font's cache and stays valid while the font lives.
bool GetGlyph(const lv_font_t* font, uint32_t letter, Glyph* glyph) {
    const GlyphData* g = Lookup(font, letter);
    if (!g || !g->present) return false;
    glyph->dsc = g->dsc;
    glyph->bitmap = g->bitmap.data();
    return true;
}

}  // namespace lvsim

using namespace lvsim;

// Each public built-in font shares the line height and baseline of its FontImpl and points its dsc
// at it.
#define LVSIM_FONT(h, base) \
    extern "C" const lv_font_t lv_font_l##h = {GetDsc, GetBitmap, h, base, 0, -1, 1, &builtin_##h, nullptr, nullptr};
LVSIM_FONT(13, 3)
LVSIM_FONT(15, 3)
LVSIM_FONT(16, 3)
LVSIM_FONT(19, 4)
LVSIM_FONT(22, 4)
LVSIM_FONT(27, 5)
LVSIM_FONT(33, 6)

extern "C" {

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
    // False for a null font or a font without a descriptor callback.
    return font && font->get_glyph_dsc && font->get_glyph_dsc(font, dsc, letter, letter_next);
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t dsc;
    // Missing glyphs count as zero width.
    return lv_font_get_glyph_dsc(font, &dsc, letter, letter_next) ? dsc.adv_w : 0;
}

lv_font_t* lv_tiny_ttf_create_data(const void* data, size_t data_size, lv_coord_t font_size) {
    if (!data || data_size == 0 || font_size <= 0) return nullptr;
    // TrueType fonts use font_size directly as pixel size. The data is not copied, so the caller
    // must keep it alive.
    auto* impl = new FontImpl(0, 0, static_cast<const uint8_t*>(data), data_size, font_size);
    if (!OpenFace(impl)) {
        delete impl;
        return nullptr;
    }
    auto* font = new lv_font_t{};
    font->get_glyph_dsc = GetDsc;
    font->get_glyph_bitmap = GetBitmap;
    const FT_Size_Metrics& m = impl->face->size->metrics;
    // Size metrics are 26.6 fixed point; adding 63 before the shift rounds the line height and
    // baseline up to whole pixels.
    font->line_height = static_cast<lv_coord_t>((m.ascender - m.descender + 63) >> 6);
    font->base_line = static_cast<lv_coord_t>((-m.descender + 63) >> 6);
    font->underline_position = -1;
    font->underline_thickness = 1;
    font->dsc = impl;
    return font;
}

lv_font_t* lv_tiny_ttf_create_file(const char* path, lv_coord_t font_size) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    // The data must outlive the font: it is kept for the life of the process.
    auto* data = new std::vector<uint8_t>;
    uint8_t buf[65536];
    // Reads the file in 64 KiB chunks. An empty file leaves no data, and creation then returns
    // null.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data->insert(data->end(), buf, buf + n);
    std::fclose(f);
    return lv_tiny_ttf_create_data(data->data(), data->size(), font_size);
}

void lv_tiny_ttf_destroy(lv_font_t* font) {
    if (!font) return;
    FontImpl* impl = Impl(font);
    // The face exists only if it was opened; the impl and font are both freed.
    if (impl && impl->face) FT_Done_Face(impl->face);
    delete impl;
    delete font;
}

// Sums advances plus letter_space and then removes the space after the last glyph. Three 8-pixel
// glyphs with letter_space 2 give 28. Newline and CR add nothing, and counting stops at `length`
// or at a NUL.
lv_coord_t lv_txt_get_width(const char* txt, uint32_t length, const lv_font_t* font, lv_coord_t letter_space,
                            lv_text_flag_t) {
    if (!txt || !font) return 0;
    int32_t width = 0;
    for (uint32_t i = 0; i < length && txt[i];) {
        uint32_t n;
        uint32_t letter = Utf8Next(txt + i, &n);
        i += n;
        if (letter == '\n' || letter == '\r') continue;
        width += lv_font_get_glyph_width(font, letter, 0) + letter_space;
    }
    if (width > 0) width -= letter_space;
    return static_cast<lv_coord_t>(width);
}

// Returns the byte length of the first line. A newline ends the line and is counted in it. When a
// non-space letter would overflow, the line breaks after the last space, or before that letter if
// there was none. At least one letter is always taken, and spaces never force a break. Example:
// "ab cd" with 10-pixel glyphs and max 35 breaks after the space, returning 3.
uint32_t _lv_txt_get_next_line(const char* txt, const lv_font_t* font, lv_coord_t letter_space, lv_coord_t max_width,
                               lv_coord_t* used_width, lv_text_flag_t) {
    if (used_width) *used_width = 0;
    if (!txt || !*txt || !font) return 0;
    uint32_t i = 0, last_break = 0;
    int32_t width = 0, width_at_break = 0;
    while (txt[i]) {
        if (txt[i] == '\n') {
            if (used_width) *used_width = static_cast<lv_coord_t>(width);
            return i + 1;
        }
        uint32_t n;
        uint32_t letter = Utf8Next(txt + i, &n);
        int32_t lw = lv_font_get_glyph_width(font, letter, 0);
        if (width + lw > max_width && i > 0 && letter != ' ') {
            if (last_break > 0) {
                if (used_width) *used_width = static_cast<lv_coord_t>(width_at_break);
                return last_break;
            }
            if (used_width) *used_width = static_cast<lv_coord_t>(width);
            return i;
        }
        width += lw + letter_space;
        i += n;
        if (letter == ' ') {
            last_break = i;
            width_at_break = width;
        }
    }
    if (used_width) *used_width = static_cast<lv_coord_t>(width);
    return i;
}

void lv_txt_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, lv_coord_t letter_space,
                     lv_coord_t line_space, lv_coord_t max_width, lv_text_flag_t flag) {
    size_res->x = 0;
    size_res->y = 0;
    if (!font) return;
    // Empty text still measures one line tall.
    if (!text || !*text) {
        size_res->y = font->line_height;
        return;
    }
    int32_t lines = 0, width = 0;
    for (const char* t = text; *t;) {
        uint32_t len = _lv_txt_get_next_line(t, font, letter_space, max_width, nullptr, flag);
        if (len == 0) break;
        uint32_t vis = len;
        while (vis > 0 && (t[vis - 1] == '\n' || t[vis - 1] == '\r' || t[vis - 1] == ' ')) --vis;
        width = std::max<int32_t>(width, lv_txt_get_width(t, vis, font, letter_space, flag));
        ++lines;
        t += len;
    }
    size_res->x = static_cast<lv_coord_t>(width);
    // Width is the widest trimmed line; height counts line_space between lines only: 3 lines of 16
    // with spacing 2 give 52.
    size_res->y = static_cast<lv_coord_t>(lines * font->line_height + (lines - 1) * line_space);
}

}  // extern "C"
