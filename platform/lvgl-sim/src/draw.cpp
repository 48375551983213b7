// Software renderer of the LVGL stand-in: rectangles with rounded corners,
// borders and gradients, images in four colour formats, text, lines, arcs,
// bars and switches, blended into an RGB565 buffer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal.h"

namespace lvsim {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Ctx {
    lv_color_t* buf;
    lv_area_t area;  // what the buffer covers
    int32_t stride;
};

// Writes the overlapping rectangle to `out` even when there is none; it returns false once the
// overlap is empty, i.e. when x1 > x2 or y1 > y2.
bool Intersect(const lv_area_t& a, const lv_area_t& b, lv_area_t* out) {
    out->x1 = std::max(a.x1, b.x1);
    out->y1 = std::max(a.y1, b.y1);
    out->x2 = std::min(a.x2, b.x2);
    out->y2 = std::min(a.y2, b.y2);
    return out->x1 <= out->x2 && out->y1 <= out->y2;
}

// No bounds check: (x, y) must lie inside `c.area`. The root clip passed by RenderArea is that
// area, and each draw call first intersects with its clip, which keeps this true. An opa of 255 or
// more overwrites the pixel, 0 leaves it, and anything between mixes with `color` weighted by opa.
inline void Blend(Ctx& c, int32_t x, int32_t y, lv_color_t color, uint32_t opa) {
    lv_color_t& d = c.buf[(y - c.area.y1) * c.stride + (x - c.area.x1)];
    if (opa >= 255) d = color;
    else if (opa > 0) d = lv_color_mix(color, d, static_cast<uint8_t>(opa));
}

// Treats the rectangle as the continuous span x1..x2+1, y1..y2+1. The point is clamped into the
// rectangle inset by r. If either coordinate needed no clamping, the point lies in a straight band
// and is fully covered. Otherwise coverage ramps over one pixel around the arc: r=4 at distance 4
// from the arc centre gives 0.5, and at distance 5 gives 0.
double Coverage(double px, double py, const lv_area_t& a, int32_t r) {
    // Distance from the pixel centre to the rounded rectangle's corner arcs.
    double x1 = a.x1, y1 = a.y1, x2 = a.x2 + 1.0, y2 = a.y2 + 1.0;
    double cx = px < x1 + r ? x1 + r : (px > x2 - r ? x2 - r : px);
    double cy = py < y1 + r ? y1 + r : (py > y2 - r ? y2 - r : py);
    if (cx == px || cy == py) return 1.0;
    double d = std::hypot(px - cx, py - cy);
    return std::min(1.0, std::max(0.0, r - d + 0.5));
}

// Limits the radius to half the shorter side, rounded down, and never below 0: a 10x6 area with
// r=8 gives 3.
int32_t ClampRadius(const lv_area_t& a, int32_t r) {
    int32_t w = a.x2 - a.x1 + 1, h = a.y2 - a.y1 + 1;
    return std::max(0, std::min(r, std::min(w, h) / 2));
}

// Fills `a` (clipped to `clip`); colour per column for a horizontal
// gradient, per row for a vertical one.
void FillRect(Ctx& c, const lv_area_t& clip, const lv_area_t& a, int32_t radius, lv_color_t main, lv_color_t grad,
              uint8_t dir, int32_t main_stop, int32_t grad_stop, uint32_t opa) {
    // `r` is the part of `a` that will actually be painted. The radius and gradient still use all
    // of `a`, so clipping never changes the shape.
    lv_area_t r;
    if (opa == 0 || !Intersect(clip, a, &r)) return;
    radius = ClampRadius(a, radius);
    int32_t w = a.x2 - a.x1 + 1, h = a.y2 - a.y1 + 1;
    // Maps pos 0..len-1 onto 0..255, then picks main below main_stop, grad above grad_stop, and a
    // linear mix between them. Example: len=256, pos=128 gives p=128; with stops 0 and 255,
    // mix=128, about halfway. A one-pixel length, or no direction, always gives main.
    auto color_at = [&](int32_t pos, int32_t len) {
        if (dir == LV_GRAD_DIR_NONE || len <= 1) return main;
        int32_t p = pos * 255 / (len - 1);
        if (p <= main_stop) return main;
        if (p >= grad_stop) return grad;
        int32_t mix = (p - main_stop) * 255 / std::max(1, grad_stop - main_stop);
        return lv_color_mix(grad, main, static_cast<uint8_t>(mix));
    };
    for (int32_t y = r.y1; y <= r.y2; ++y) {
        // Only rows within `radius` of the top or bottom edge can hold a corner, so other rows
        // skip the Coverage call entirely.
        bool corner_row = radius > 0 && (y < a.y1 + radius || y > a.y2 - radius);
        for (int32_t x = r.x1; x <= r.x2; ++x) {
            // Horizontal gradients vary by column. Vertical ones, and also LV_GRAD_DIR_NONE (where
            // color_at ignores pos), vary by row.
            lv_color_t col = dir == LV_GRAD_DIR_HOR ? color_at(x - a.x1, w) : color_at(y - a.y1, h);
            uint32_t o = opa;
            // Only pixels in the corner squares get fractional opacity; adding 0.5 rounds
            // opa×coverage to the nearest integer.
            if (corner_row && (x < a.x1 + radius || x > a.x2 - radius))
                o = static_cast<uint32_t>(opa * Coverage(x + 0.5, y + 0.5, a, radius) + 0.5);
            Blend(c, x, y, col, o);
        }
    }
}

// The border is the coverage of the outer rounded rectangle minus that of the rectangle inset by
// bw on every side. The inset uses a radius reduced by bw, so radius 10 and bw 3 give an inner
// radius of 7.
void DrawBorder(Ctx& c, const lv_area_t& clip, const lv_area_t& a, int32_t radius, int32_t bw, lv_color_t col,
                uint32_t opa) {
    lv_area_t r;
    if (bw <= 0 || opa == 0 || !Intersect(clip, a, &r)) return;
    radius = ClampRadius(a, radius);
    lv_area_t in{static_cast<lv_coord_t>(a.x1 + bw), static_cast<lv_coord_t>(a.y1 + bw),
                 static_cast<lv_coord_t>(a.x2 - bw), static_cast<lv_coord_t>(a.y2 - bw)};
    int32_t rin = std::max(0, radius - bw);
    // When bw reaches half the shape's size the inset rectangle is inverted. Then no pixel is
    // treated as inner, and the whole shape becomes border.
    bool has_in = in.x1 <= in.x2 && in.y1 <= in.y2;
    for (int32_t y = r.y1; y <= r.y2; ++y)
        for (int32_t x = r.x1; x <= r.x2; ++x) {
            double out = Coverage(x + 0.5, y + 0.5, a, radius);
            double inner = 0;
            // Pixels outside the inset rectangle keep inner = 0, so they get the full outer
            // coverage. Pixels well inside end with cov 0 and are not touched.
            if (has_in && x >= in.x1 && x <= in.x2 && y >= in.y1 && y <= in.y2)
                inner = Coverage(x + 0.5, y + 0.5, in, ClampRadius(in, rin));
            double cov = std::max(0.0, out - inner);
            if (cov > 0) Blend(c, x, y, col, static_cast<uint32_t>(opa * cov + 0.5));
        }
}

// An image with its top-left corner at (x0, y0).
void DrawImage(Ctx& c, const lv_area_t& clip, const lv_img_dsc_t* d, int32_t x0, int32_t y0, lv_color_t recolor,
               uint32_t recolor_opa, uint32_t opa) {
    if (!d || !d->data) return;
    int32_t w = d->header.w, h = d->header.h;
    lv_area_t a{static_cast<lv_coord_t>(x0), static_cast<lv_coord_t>(y0), static_cast<lv_coord_t>(x0 + w - 1),
                static_cast<lv_coord_t>(y0 + h - 1)};
    lv_area_t r;
    if (opa == 0 || !Intersect(clip, a, &r)) return;
    const uint8_t* p = d->data;
    uint32_t cf = d->header.cf;
    for (int32_t y = r.y1; y <= r.y2; ++y) {
        for (int32_t x = r.x1; x <= r.x2; ++x) {
            // Pixel index in row-major order over the image, not over the clipped region.
            size_t i = static_cast<size_t>(y - y0) * w + (x - x0);
            lv_color_t col;
            uint32_t alpha = 255;
            // Each format checks its read against data_size, and a pixel that would read past it
            // is skipped (`continue` moves to the next x). Unknown formats draw nothing.
            switch (cf) {
            // Two bytes per pixel, low byte first, forming the 16-bit colour.
            case LV_IMG_CF_TRUE_COLOR:
                if ((i + 1) * 2 > d->data_size) continue;
                col.full = static_cast<uint16_t>(p[i * 2] | (p[i * 2 + 1] << 8));
                break;
            // Three bytes per pixel: the 16-bit colour, low byte first, then an alpha byte.
            case LV_IMG_CF_TRUE_COLOR_ALPHA:
                if ((i + 1) * 3 > d->data_size) continue;
                col.full = static_cast<uint16_t>(p[i * 3] | (p[i * 3 + 1] << 8));
                alpha = p[i * 3 + 2];
                break;
            // One alpha byte per pixel; the colour comes entirely from `recolor`.
            case LV_IMG_CF_ALPHA_8BIT:
                if (i + 1 > d->data_size) continue;
                col = recolor;
                alpha = p[i];
                break;
            // Two planes: w*h colour values of two bytes, then w*h alpha bytes. The size check
            // covers the whole image at once, not the single pixel.
            case LV_IMG_CF_RGB565A8: {
                size_t n = static_cast<size_t>(w) * h;
                if (n * 3 > d->data_size) continue;
                col.full = static_cast<uint16_t>(p[i * 2] | (p[i * 2 + 1] << 8));
                alpha = p[n * 2 + i];
                break;
            }
            default: continue;
            }
            // Recolouring is skipped for the alpha-only format because its colour already is
            // `recolor`.
            if (cf != LV_IMG_CF_ALPHA_8BIT && recolor_opa > 0) col = lv_color_mix(recolor, col, static_cast<uint8_t>(recolor_opa));
            // Image alpha and object opacity combine multiplicatively: alpha 128 at opa 255 gives
            // 128.
            Blend(c, x, y, col, alpha * opa / 255);
        }
    }
}

void DrawText(Ctx& c, const lv_area_t& clip, const lv_obj_t* o) {
    const lv_font_t* font = GetFont(o, LV_PART_MAIN);
    uint32_t opa = static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_TEXT_OPA));
    // Empty or fully transparent text draws nothing. Only the object's own box is used as the text
    // area, further clipped below.
    if (o->text.empty() || opa == 0) return;
    lv_area_t r;
    if (!Intersect(clip, o->coords, &r)) return;
    lv_color_t col = GetColor(o, LV_PART_MAIN, P_TEXT_COLOR);
    auto letter_space = static_cast<lv_coord_t>(GetNum(o, LV_PART_MAIN, P_TEXT_LETTER_SPACE));
    int32_t line_space = GetNum(o, LV_PART_MAIN, P_TEXT_LINE_SPACE);
    int32_t align = GetNum(o, LV_PART_MAIN, P_TEXT_ALIGN);
    int32_t w = o->coords.x2 - o->coords.x1 + 1;
    const char* t = o->text.c_str();
    int32_t y = o->coords.y1;
    while (*t) {
        // Lines are wrapped to the object's width. A zero length ends the loop, so it cannot spin
        // in place.
        uint32_t len = _lv_txt_get_next_line(t, font, letter_space, static_cast<lv_coord_t>(w), nullptr, LV_TEXT_FLAG_NONE);
        if (len == 0) break;
        uint32_t vis = len;
        while (vis > 0 && (t[vis - 1] == '\n' || t[vis - 1] == '\r' || t[vis - 1] == ' ')) --vis;
        int32_t lw = lv_txt_get_width(t, vis, font, letter_space, LV_TEXT_FLAG_NONE);
        int32_t x = o->coords.x1;
        if (align == LV_TEXT_ALIGN_CENTER) x += (w - lw) / 2;
        else if (align == LV_TEXT_ALIGN_RIGHT) x += w - lw;
        // Lines are laid out from the top even when above the clip, so later lines keep their
        // position. Drawing stops once a line starts below the clip.
        if (y > r.y2) break;
        if (y + font->line_height > r.y1) {
            // base_line is measured up from the bottom of the line box.
            int32_t baseline = y + font->line_height - font->base_line;
            for (uint32_t i = 0; i < vis;) {
                uint32_t n;
                uint32_t letter = Utf8Next(t + i, &n);
                i += n;
                Glyph g;
                // A letter with no glyph is skipped and does not move the pen.
                if (!GetGlyph(font, letter, &g)) continue;
                // ofs_y is the height of the glyph's bottom above the baseline, negative for
                // descenders, so the top row sits box_h above that.
                int32_t gx = x + g.dsc.ofs_x, gy = baseline - g.dsc.ofs_y - g.dsc.box_h;
                for (int32_t yy = 0; yy < g.dsc.box_h; ++yy) {
                    int32_t py = gy + yy;
                    if (py < r.y1 || py > r.y2) continue;
                    for (int32_t xx = 0; xx < g.dsc.box_w; ++xx) {
                        int32_t px = gx + xx;
                        if (px < r.x1 || px > r.x2) continue;
                        // Glyph bitmaps are 8-bit coverage, box_w bytes per row.
                        uint32_t a = g.bitmap[yy * g.dsc.box_w + xx];
                        if (a) Blend(c, px, py, col, a * opa / 255);
                    }
                }
                x += g.dsc.adv_w + letter_space;
            }
        }
        y += font->line_height + line_space;
        t += len;
    }
}

void DrawSegment(Ctx& c, const lv_area_t& clip, lv_point_t p1, lv_point_t p2, int32_t width, lv_color_t col,
                 uint32_t opa) {
    if (width <= 0 || opa == 0) return;
    // Offset that puts `width` pixels across the line: width 3 gives lo 1, covering rows y-1..y+1;
    // width 4 also gives lo 1, covering y-1..y+2.
    int32_t lo = (width - 1) / 2;
    if (p1.x == p2.x || p1.y == p2.y) {
        // Straight lines cover their pixels exactly; the end point is not drawn.
        lv_area_t a;
        if (p1.y == p2.y) {
            // The span always stops one pixel short of p2, whichever way the line runs: p1.x=5,
            // p2.x=2 covers 3..5.
            int32_t xa = p1.x <= p2.x ? p1.x : p2.x + 1, xb = p1.x <= p2.x ? p2.x - 1 : p1.x;
            // Reached only when both points coincide. That would make an empty span, so one pixel
            // column is drawn instead.
            if (p1.x == p2.x) xb = xa;
            a = {static_cast<lv_coord_t>(xa), static_cast<lv_coord_t>(p1.y - lo), static_cast<lv_coord_t>(xb),
                 static_cast<lv_coord_t>(p1.y - lo + width - 1)};
        } else {
            int32_t ya = p1.y <= p2.y ? p1.y : p2.y + 1, yb = p1.y <= p2.y ? p2.y - 1 : p1.y;
            a = {static_cast<lv_coord_t>(p1.x - lo), static_cast<lv_coord_t>(ya), static_cast<lv_coord_t>(p1.x - lo + width - 1),
                 static_cast<lv_coord_t>(yb)};
        }
        // Axis-aligned segments reuse the rectangle fill with no radius and no gradient.
        FillRect(c, clip, a, 0, col, col, LV_GRAD_DIR_NONE, 0, 255, opa);
        return;
    }
    double half = width / 2.0;
    // The box is padded by the full width, which contains every pixel within half the width of the
    // segment.
    lv_area_t box{static_cast<lv_coord_t>(std::min(p1.x, p2.x) - width), static_cast<lv_coord_t>(std::min(p1.y, p2.y) - width),
                  static_cast<lv_coord_t>(std::max(p1.x, p2.x) + width), static_cast<lv_coord_t>(std::max(p1.y, p2.y) + width)};
    lv_area_t r;
    if (!Intersect(clip, box, &r)) return;
    // Endpoints are taken at pixel centres to match how the sampled pixels are measured.
    double ax = p1.x + 0.5, ay = p1.y + 0.5, bx = p2.x + 0.5, by = p2.y + 0.5;
    double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    for (int32_t y = r.y1; y <= r.y2; ++y)
        for (int32_t x = r.x1; x <= r.x2; ++x) {
            double px = x + 0.5, py = y + 0.5;
            // Projection of the pixel onto the segment, 0 at p1 and 1 at p2. Pixels beyond either
            // end are skipped, giving flat ends. len2 is never 0 here, because both dx and dy are
            // non-zero.
            double t = ((px - ax) * dx + (py - ay) * dy) / len2;
            if (t < 0 || t > 1) continue;
            // Perpendicular distance: the cross product divided by the segment length.
            double d = std::fabs((px - ax) * dy - (py - ay) * dx) / std::sqrt(len2);
            // Full coverage within the half-width, ramping to zero over one pixel outside it.
            double cov = std::min(1.0, std::max(0.0, half - d + 0.5));
            if (cov > 0) Blend(c, x, y, col, static_cast<uint32_t>(opa * cov + 0.5));
        }
}

bool AngleIn(double a, double start, double end) {
    // Angles in degrees, clockwise from 3 o'clock; the span runs clockwise.
    double span = std::fmod(end - start + 720.0, 360.0);
    double rel = std::fmod(a - start + 720.0, 360.0);
    return rel <= span;
}

void DrawArc(Ctx& c, const lv_area_t& clip, double cx, double cy, double radius, int32_t width, int32_t start,
             int32_t end, bool rounded, lv_color_t col, uint32_t opa) {
    if (width <= 0 || opa == 0 || radius <= 0) return;
    int32_t span = end - start;
    if (span == 0) return;
    // A span of a full turn or more draws a whole ring and skips the angle test.
    bool full = std::abs(span) >= 360;
    double inner = std::max(0.0, radius - width);
    // One extra pixel on each side leaves room for the anti-aliased edge.
    lv_area_t box{static_cast<lv_coord_t>(std::floor(cx - radius - 1)), static_cast<lv_coord_t>(std::floor(cy - radius - 1)),
                  static_cast<lv_coord_t>(std::ceil(cx + radius + 1)), static_cast<lv_coord_t>(std::ceil(cy + radius + 1))};
    lv_area_t r;
    if (!Intersect(clip, box, &r)) return;
    double s = start, e = end;
    // The cap centres sit at the ends of the band's centre line. With radius 50 and width 10, the
    // caps have radius 5 at distance 45 from the centre.
    double mid_r = radius - width / 2.0;
    // Screen y grows downward, so increasing angles move clockwise on screen, matching AngleIn.
    double ex[2] = {cx + mid_r * std::cos(s * kPi / 180), cx + mid_r * std::cos(e * kPi / 180)};
    double ey[2] = {cy + mid_r * std::sin(s * kPi / 180), cy + mid_r * std::sin(e * kPi / 180)};
    for (int32_t y = r.y1; y <= r.y2; ++y)
        for (int32_t x = r.x1; x <= r.x2; ++x) {
            double px = x + 0.5, py = y + 0.5;
            double d = std::hypot(px - cx, py - cy);
            // Outer disc coverage minus inner disc coverage, i.e. the ring of thickness `width`.
            double cov = std::min(1.0, std::max(0.0, radius - d + 0.5)) - std::min(1.0, std::max(0.0, inner - d + 0.5));
            if (cov > 0 && !full) {
                double ang = std::atan2(py - cy, px - cx) * 180 / kPi;
                if (!AngleIn(ang, s, e)) cov = 0;
            }
            // Rounded ends add a disc of diameter `width` at each end. Taking the max keeps the
            // ring's own coverage where the two overlap.
            if (rounded && !full) {
                for (int k = 0; k < 2; ++k) {
                    double de = std::hypot(px - ex[k], py - ey[k]);
                    cov = std::max(cov, std::min(1.0, std::max(0.0, width / 2.0 - de + 0.5)));
                }
            }
            if (cov > 0) Blend(c, x, y, col, static_cast<uint32_t>(opa * cov + 0.5));
        }
}

void DrawPartRect(Ctx& c, const lv_area_t& clip, const lv_obj_t* o, lv_part_t part, const lv_area_t& a) {
    uint32_t opa = static_cast<uint32_t>(GetNum(o, part, P_BG_OPA));
    int32_t radius = GetNum(o, part, P_RADIUS);
    // Order is background, then the optional background image, then the border on top.
    if (opa > 0)
        FillRect(c, clip, a, radius, GetColor(o, part, P_BG_COLOR), GetColor(o, part, P_BG_GRAD_COLOR),
                 static_cast<uint8_t>(GetNum(o, part, P_BG_GRAD_DIR)), GetNum(o, part, P_BG_MAIN_STOP),
                 GetNum(o, part, P_BG_GRAD_STOP), opa);
    if (part == LV_PART_MAIN) {
        auto* src = static_cast<const lv_img_dsc_t*>(GetProp(o, part, P_BG_IMG_SRC).ptr);
        if (src && reinterpret_cast<const uint8_t*>(src)[0] < 0x20) {
            // The image is centred in `a`: an area 100 wide with a 40-wide image starts it 30
            // pixels in. It is drawn with no recolour and full opacity.
            int32_t x = a.x1 + ((a.x2 - a.x1 + 1) - static_cast<int32_t>(src->header.w)) / 2;
            int32_t y = a.y1 + ((a.y2 - a.y1 + 1) - static_cast<int32_t>(src->header.h)) / 2;
            DrawImage(c, clip, src, x, y, lv_color_black(), 0, 255);
        }
    }
    DrawBorder(c, clip, a, radius, GetNum(o, part, P_BORDER_WIDTH), GetColor(o, part, P_BORDER_COLOR),
               static_cast<uint32_t>(GetNum(o, part, P_BORDER_OPA)));
}

// Insets the area by the part's padding; padding larger than the area yields an inverted, empty
// area.
lv_area_t Shrink(const lv_area_t& a, const lv_obj_t* o, lv_part_t part) {
    return {static_cast<lv_coord_t>(a.x1 + GetNum(o, part, P_PAD_LEFT)), static_cast<lv_coord_t>(a.y1 + GetNum(o, part, P_PAD_TOP)),
            static_cast<lv_coord_t>(a.x2 - GetNum(o, part, P_PAD_RIGHT)),
            static_cast<lv_coord_t>(a.y2 - GetNum(o, part, P_PAD_BOTTOM))};
}

// Draws only the indicator; DrawObj has already painted the main part.
void DrawBar(Ctx& c, const lv_area_t& clip, const lv_obj_t* o) {
    lv_area_t a = Shrink(o->coords, o, LV_PART_MAIN);
    int32_t w = a.x2 - a.x1 + 1, h = a.y2 - a.y1 + 1;
    int32_t range = o->bar_max - o->bar_min;
    int32_t v = o->bar_value - o->bar_min;
    // A non-positive range, or a value at or below the minimum, draws no indicator.
    if (range <= 0 || v <= 0) return;
    lv_area_t ind = a;
    // Bars at least as wide as tall fill from the left; taller ones fill upward from the bottom.
    // Example: width 100, range 0..200, value 50 gives 100*50/200 = 25 pixels. The 64-bit multiply
    // keeps size×value from overflowing.
    if (w >= h) ind.x2 = static_cast<lv_coord_t>(a.x1 + static_cast<int64_t>(w) * v / range - 1);
    else ind.y1 = static_cast<lv_coord_t>(a.y2 - static_cast<int64_t>(h) * v / range + 1);
    // Values too small to reach one pixel give an empty indicator.
    if (ind.x2 < ind.x1 || ind.y2 < ind.y1) return;
    DrawPartRect(c, clip, o, LV_PART_INDICATOR, ind);
}

void DrawSwitch(Ctx& c, const lv_area_t& clip, const lv_obj_t* o) {
    // The indicator covers the whole track only while checked.
    if (o->state & LV_STATE_CHECKED) DrawPartRect(c, clip, o, LV_PART_INDICATOR, o->coords);
    int32_t h = o->coords.y2 - o->coords.y1 + 1;
    lv_area_t knob = o->coords;
    // The knob is an h×h square at the right end when checked and at the left end otherwise.
    if (o->state & LV_STATE_CHECKED) knob.x1 = static_cast<lv_coord_t>(knob.x2 - h + 1);
    else knob.x2 = static_cast<lv_coord_t>(knob.x1 + h - 1);
    DrawPartRect(c, clip, o, LV_PART_KNOB, knob);
}

void DrawArcObj(Ctx& c, const lv_area_t& clip, const lv_obj_t* o) {
    int32_t rot = o->arc_rotation;
    // Draws one arc in the circle centred in `a`, with a radius of half its shorter side. The span
    // is normalised to a clockwise amount: start 270, end 90 gives 180. Ends that differ but
    // normalise to 0, such as 0 and 360, give a full turn. The object's rotation shifts both ends.
    auto arc = [&](lv_part_t part, int32_t start, int32_t end, const lv_area_t& a) {
        double w = a.x2 - a.x1 + 1, h = a.y2 - a.y1 + 1;
        double cx = a.x1 + w / 2.0, cy = a.y1 + h / 2.0;
        double radius = std::min(w, h) / 2.0;
        int32_t span = end - start;
        if (span < 0) span += 360;
        if (start != end && span == 0) span = 360;
        DrawArc(c, clip, cx, cy, radius, GetNum(o, part, P_ARC_WIDTH), start + rot, start + rot + span,
                GetNum(o, part, P_ARC_ROUNDED) != 0, GetColor(o, part, P_ARC_COLOR),
                static_cast<uint32_t>(GetNum(o, part, P_ARC_OPA)));
    };
    lv_area_t main = Shrink(o->coords, o, LV_PART_MAIN);
    // Equal start and end angles mean no arc. The indicator sits inside the background area,
    // shrunk again by the indicator padding.
    if (o->arc_bg_start != o->arc_bg_end) arc(LV_PART_MAIN, o->arc_bg_start, o->arc_bg_end, main);
    if (o->arc_start != o->arc_end) arc(LV_PART_INDICATOR, o->arc_start, o->arc_end, Shrink(main, o, LV_PART_INDICATOR));
}

void DrawObj(Ctx& c, const lv_area_t& clip, const lv_obj_t* o) {
    // Hidden objects skip their children as well.
    if (o->flags & LV_OBJ_FLAG_HIDDEN) return;
    lv_area_t r;
    bool visible = Intersect(clip, o->coords, &r);
    bool overflow = (o->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) != 0;
    // An object outside the clip is still walked when it lets content overflow, because its
    // children may lie inside the clip.
    if (!visible && !overflow) return;
    if (visible) {
        // The screen object paints no background or border of its own.
        if (o->type != ObjType::Screen) DrawPartRect(c, clip, o, LV_PART_MAIN, o->coords);
        switch (o->type) {
        case ObjType::Label: DrawText(c, clip, o); break;
        case ObjType::Img:
            // Only descriptor sources are drawn: an image whose source has text set is skipped.
            if (o->img_src && o->img_src_text.empty())
                DrawImage(c, clip, static_cast<const lv_img_dsc_t*>(o->img_src), o->coords.x1, o->coords.y1,
                          GetColor(o, LV_PART_MAIN, P_IMG_RECOLOR), static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_IMG_RECOLOR_OPA)),
                          static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_IMG_OPA)));
            break;
        case ObjType::Line: {
            int32_t lw = GetNum(o, LV_PART_MAIN, P_LINE_WIDTH);
            lv_color_t col = GetColor(o, LV_PART_MAIN, P_LINE_COLOR);
            auto opa = static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_LINE_OPA));
            // Points are relative to the object's top-left corner and joined pairwise; fewer than
            // two points draw nothing.
            for (uint16_t i = 0; i + 1 < o->point_num; ++i) {
                lv_point_t p1{static_cast<lv_coord_t>(o->points[i].x + o->coords.x1), static_cast<lv_coord_t>(o->points[i].y + o->coords.y1)};
                lv_point_t p2{static_cast<lv_coord_t>(o->points[i + 1].x + o->coords.x1),
                              static_cast<lv_coord_t>(o->points[i + 1].y + o->coords.y1)};
                DrawSegment(c, clip, p1, p2, lw, col, opa);
            }
            break;
        }
        case ObjType::Arc: DrawArcObj(c, clip, o); break;
        // Bars and sliders draw only their indicator here.
        case ObjType::Bar:
        case ObjType::Slider: DrawBar(c, clip, o); break;
        case ObjType::Switch: DrawSwitch(c, clip, o); break;
        default: break;
        }
    }
    // Children of overflowing objects keep the parent's clip; all others are clipped to this
    // object's box. Children are drawn after the parent, in list order, so later ones paint over
    // earlier ones.
    lv_area_t child_clip = clip;
    if (!overflow && !Intersect(clip, o->coords, &child_clip)) return;
    for (const lv_obj_t* ch : o->children) DrawObj(c, child_clip, ch);
}

}  // namespace

// `buf` must hold one colour per pixel of `area`, row by row with stride equal to its width. It is
// zeroed first. The area is also the root clip, which keeps every blend inside the buffer.
void RenderArea(lv_obj_t* screen, lv_color_t* buf, const lv_area_t& area) {
    Ctx c{buf, area, area.x2 - area.x1 + 1};
    size_t n = static_cast<size_t>(c.stride) * (area.y2 - area.y1 + 1);
    std::memset(buf, 0, n * sizeof(lv_color_t));
    DrawObj(c, area, screen);
}

}  // namespace lvsim
