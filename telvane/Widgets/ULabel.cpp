/*
 * Wraps an LVGL label: the setters hand text and style values to LVGL under a style selector, and
 * the static helpers measure text and cut it to fit a box. Eliding works on decoded code points so
 * a cut never splits a UTF-8 character, measures each shortened candidate with LVGL and returns
 * the first that fits. GetRightElidedText follows LVGL's own line breaking and elides only what
 * falls on or after the last visible line.
 */
#include "Widgets/ULabel.h"

#include <cassert>
#include <string>

namespace {

// Takes the length from the lead byte: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
// four; any other byte, such as a stray continuation byte, becomes one code point of its own
// value. Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
std::u32string Decode(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the string is read as one byte, so the inner loop never
        // reads past s.size().
        if (i + n > s.size()) n = 1;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Inverse of Decode, choosing one to four bytes by value range; U+00E9 becomes 0xC0|0x03 = C3,
// then 0x80|0x29 = A9.
std::string Encode(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Returns the text itself when it fits; otherwise cut builds a candidate with n code points
// removed, n = 1, 2, ..., and it is measured on the next pass. n stays below the code point count,
// so the last candidate comes back unmeasured, and text of zero or one code point is returned as
// is.
template <typename Cut>
std::string Elide(const std::string& text, const lv_font_t* font, int width, Cut cut) {
    const std::u32string points = Decode(text);
    std::string result = text;
    for (size_t n = 1; n < points.size(); ++n) {
        if (ULabel::TextWidth(result, font) <= width) break;
        result = Encode(cut(points, n));
    }
    return result;
}

}  // namespace

ULabel::ULabel(UBase& parent) : UBase(lv_label_create(parent.GetObject())) { SetText(""); }

void ULabel::SetText(const std::string& text) { lv_label_set_text(m_obj, text.c_str()); }
std::string ULabel::GetText() const { return lv_label_get_text(m_obj); }
int ULabel::GetTextWidth(lv_style_selector_t selector) const {
    const char* text = lv_label_get_text(m_obj);
    // The style getters take a part, so the mask keeps only the part bits of the selector and
    // drops its state bits.
    return lv_txt_get_width(text, static_cast<uint32_t>(std::char_traits<char>::length(text)),
                            lv_obj_get_style_text_font(m_obj, selector & 0xFF0000),
                            lv_obj_get_style_text_letter_space(m_obj, selector & 0xFF0000), LV_TEXT_FLAG_NONE);
}
int ULabel::TextWidth(const std::string& text, const lv_font_t* font) {
    // Uses zero letter space, so for a spaced label it can measure narrower than GetTextWidth.
    return lv_txt_get_width(text.c_str(), static_cast<uint32_t>(text.size()), font, 0, LV_TEXT_FLAG_NONE);
}
void ULabel::SetLongMode(lv_label_long_mode_t mode) { lv_label_set_long_mode(m_obj, mode); }
void ULabel::SetFont(const lv_font_t* font, lv_style_selector_t selector) { lv_obj_set_style_text_font(m_obj, font, selector); }
void ULabel::SetTextAlign(lv_text_align_t align, lv_style_selector_t selector) {
    lv_obj_set_style_text_align(m_obj, align, selector);
}
void ULabel::SetTextColor(lv_color_t color, lv_style_selector_t selector, lv_opa_t opa) {
    lv_obj_set_style_text_color(m_obj, color, selector);
    lv_obj_set_style_text_opa(m_obj, opa, selector);
}
void ULabel::SetLetterSpace(lv_coord_t value, lv_style_selector_t selector) {
    lv_obj_set_style_text_letter_space(m_obj, value, selector);
}
void ULabel::SetLineSpace(lv_coord_t value, lv_style_selector_t selector) {
    lv_obj_set_style_text_line_space(m_obj, value, selector);
}
void ULabel::SetAnimSpeed(uint32_t speed) { lv_obj_set_style_anim_speed(m_obj, speed, 0); }
void ULabel::Setup(lv_color_t color, lv_text_align_t align, const lv_font_t* font, const std::string& text,
                   lv_style_selector_t selector) {
    SetTextColor(color, selector, LV_OPA_COVER);
    SetTextAlign(align, selector);
    SetFont(font, selector);
    SetText(text);
}

std::string ULabel::RightElide(const std::string& text, const lv_font_t* font, int width) {
    return Elide(text, font, width,
                 [](const std::u32string& p, size_t n) { return p.substr(0, p.size() - n) + U"..."; });
}

std::string ULabel::MiddleElide(const std::string& text, const lv_font_t* font, int width) {
    return Elide(text, font, width, [](const std::u32string& p, size_t n) {
        // Keeps p.size() - n code points split around the ellipsis; for "abcdefg" and n = 2, half
        // is 2 and the result is "ab...efg".
        const size_t half = (p.size() - n) / 2;
        return p.substr(0, half) + U"..." + p.substr(half + n);
    });
}

std::string ULabel::GetRightElidedText(const std::string& text, const lv_font_t* font, int width, int height) {
    assert(font != nullptr && width > 0 && height > 0);
    // Whole lines the box holds; a height of 40 with a line height of 16 gives 2.
    const int lines = height / lv_font_get_line_height(font);
    if (lines < 2) return RightElide(text, font, width);
    const int limit = lines < 10 ? lines : 10;
    int count = 0;
    size_t limitStart = 0;
    for (size_t pos = 0; pos < text.size() && count < 10;) {
        if (count == limit - 1) limitStart = pos;  // where the last line of the box starts
        // Byte length of the next wrapped line at this width with zero letter space; a zero length
        // would never advance pos, hence the break.
        uint32_t len = _lv_txt_get_next_line(text.c_str() + pos, font, 0, static_cast<lv_coord_t>(width), nullptr,
                                             LV_TEXT_FLAG_NONE);
        if (len == 0) break;
        pos += len;
        ++count;
    }
    if (count <= limit) return text;
    // For a three-line box and text wrapping into five lines, the first two lines stay as wrapped
    // and lines three to five are right-elided into one.
    return text.substr(0, limitStart) + RightElide(text.substr(limitStart), font, width);
}
