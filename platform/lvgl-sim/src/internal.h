// Internals of the LVGL stand-in shared by its sources.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "lvgl.h"

namespace lvsim {

enum class ObjType { Screen, Obj, Label, Img, Bar, Arc, Line, Btn, Slider, Switch };
const char* TypeName(ObjType t);

enum Prop : uint8_t {
    P_RADIUS, P_BG_COLOR, P_BG_OPA, P_BG_GRAD_COLOR, P_BG_GRAD_DIR, P_BG_DITHER, P_BG_MAIN_STOP, P_BG_GRAD_STOP,
    P_BG_IMG_SRC, P_BORDER_COLOR, P_BORDER_OPA, P_BORDER_WIDTH, P_PAD_LEFT, P_PAD_RIGHT, P_PAD_TOP, P_PAD_BOTTOM,
    P_PAD_ROW, P_PAD_COLUMN, P_TEXT_COLOR, P_TEXT_OPA, P_TEXT_FONT, P_TEXT_ALIGN, P_TEXT_LETTER_SPACE,
    P_TEXT_LINE_SPACE, P_IMG_RECOLOR, P_IMG_RECOLOR_OPA, P_IMG_OPA, P_LINE_COLOR, P_LINE_OPA, P_LINE_WIDTH,
    P_LINE_ROUNDED, P_ARC_COLOR, P_ARC_OPA, P_ARC_WIDTH, P_ARC_ROUNDED, P_ANIM_TIME, P_ANIM_SPEED, P_OPA, P_COUNT
};

// A style value: a number, or a pointer (font, image).
struct PropValue {
    int32_t num = 0;
    const void* ptr = nullptr;
};

struct StyleEntry {
    lv_style_selector_t selector;
    Prop prop;
    PropValue value;
};

struct EventDsc {
    lv_event_cb_t cb;
    lv_event_code_t filter;
    void* user_data;
};

}  // namespace lvsim

struct _lv_obj_t {
    lvsim::ObjType type = lvsim::ObjType::Obj;
    lv_obj_t* parent = nullptr;
    std::vector<lv_obj_t*> children;
    uint32_t flags = 0;
    lv_state_t state = 0;
    lv_coord_t x = 0, y = 0;
    lv_coord_t w = 0, h = 0;
    lv_align_t align = LV_ALIGN_DEFAULT;
    lv_area_t coords{0, 0, -1, -1};
    std::vector<lvsim::StyleEntry> styles;
    std::vector<lvsim::EventDsc> events;
    lv_coord_t ext_click = 0;
    uint8_t scroll_dir = LV_DIR_ALL;
    bool flex = false;
    lv_flex_flow_t flex_flow = LV_FLEX_FLOW_ROW;
    lv_flex_align_t flex_main = LV_FLEX_ALIGN_START, flex_cross = LV_FLEX_ALIGN_START, flex_track = LV_FLEX_ALIGN_START;
    // label
    std::string text;
    lv_label_long_mode_t long_mode = LV_LABEL_LONG_WRAP;
    // image
    const void* img_src = nullptr;
    std::string img_src_text;
    int16_t img_angle = 0;
    // bar, slider
    int32_t bar_min = 0, bar_max = 100, bar_value = 0;
    lv_bar_mode_t bar_mode = LV_BAR_MODE_NORMAL;
    // line
    const lv_point_t* points = nullptr;
    uint16_t point_num = 0;
    // arc
    uint16_t arc_bg_start = 135, arc_bg_end = 45, arc_start = 135, arc_end = 270, arc_rotation = 0;
    int16_t arc_value = 0, arc_min = 0, arc_max = 100;
};

struct _lv_disp_t {
    lv_disp_drv_t* driver = nullptr;
    lv_obj_t* screen = nullptr;
    lv_disp_rot_t rotation = LV_DISP_ROT_NONE;
    bool dirty = true;
    std::vector<lv_color_t> rotate_buf;
};

namespace lvsim {

// Style value of a part in the object's current state: the local entry whose
// state bits are all set on the object, the most specific one first.
PropValue GetProp(const lv_obj_t* obj, lv_part_t part, Prop prop);
inline int32_t GetNum(const lv_obj_t* obj, lv_part_t part, Prop prop) { return GetProp(obj, part, prop).num; }
inline lv_color_t GetColor(const lv_obj_t* obj, lv_part_t part, Prop prop) {
    lv_color_t c;
    c.full = static_cast<uint16_t>(GetProp(obj, part, prop).num);
    return c;
}
const lv_font_t* GetFont(const lv_obj_t* obj, lv_part_t part);

void MarkDirty();
void UpdateLayout();
lv_disp_t* Display();

// Rendering of the object tree into a buffer that covers `area` (logical
// coordinates), clipped to `area`.
void RenderArea(lv_obj_t* screen, lv_color_t* buf, const lv_area_t& area);

// Text: a decoded UTF-8 code point and its length in bytes (invalid bytes are
// taken one by one as themselves).
uint32_t Utf8Next(const char* s, uint32_t* len);

// The glyph bitmap (8 bits per pixel) and its description.
struct Glyph {
    lv_font_glyph_dsc_t dsc{};
    const uint8_t* bitmap = nullptr;
};
bool GetGlyph(const lv_font_t* font, uint32_t letter, Glyph* glyph);

void CountFlush();
void CountFrame();

}  // namespace lvsim
