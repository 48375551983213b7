// A text label.
#pragma once

#include <string>

#include "Widgets/UBase.h"

class ULabel : public UBase {
public:
    explicit ULabel(UBase& parent);

    void SetText(const std::string& text);
    std::string GetText() const;
    int GetTextWidth(lv_style_selector_t selector = 0) const;
    static int TextWidth(const std::string& text, const lv_font_t* font);
    void SetLongMode(lv_label_long_mode_t mode);
    void SetFont(const lv_font_t* font, lv_style_selector_t selector = 0);
    void SetTextAlign(lv_text_align_t align, lv_style_selector_t selector = 0);
    void SetTextColor(lv_color_t color, lv_style_selector_t selector = 0, lv_opa_t opa = LV_OPA_COVER);
    void SetLetterSpace(lv_coord_t value, lv_style_selector_t selector = 0);
    void SetLineSpace(lv_coord_t value, lv_style_selector_t selector = 0);
    void SetAnimSpeed(uint32_t speed);
    void Setup(lv_color_t color, lv_text_align_t align, const lv_font_t* font, const std::string& text,
               lv_style_selector_t selector = 0);

    // The text fitted into a box of width x height: whole lines as the label
    // wraps them, the last one cut with "..." when the text is longer.
    static std::string GetRightElidedText(const std::string& text, const lv_font_t* font, int width, int height);
    // One line cut at the end, or in the middle, with "..." to fit the width.
    static std::string RightElide(const std::string& text, const lv_font_t* font, int width);
    static std::string MiddleElide(const std::string& text, const lv_font_t* font, int width);
};
