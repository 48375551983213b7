/*
 * LVGL 8.3 stand-in: the subset of the graphics library that the front-panel
 * GUI calls, with the same names, types and constants. Objects, local styles,
 * alignment, labels, images in four colour formats, bars, arcs, lines,
 * buttons, sliders, switches, timers, animations, TrueType fonts, software
 * rotation and partial rendering through the display driver's flush callback.
 * Single-threaded like the real library: the caller serialises every call.
 * Test hooks (PNG, flush count, object-tree dump) are in lvgl_sim/hooks.h.
 */
#ifndef LVGL_SIM_LVGL_H
#define LVGL_SIM_LVGL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 16-bit colour depth matches lv_color_t below: one 16-bit word per pixel. */
#define LVGL_VERSION_MAJOR 8
#define LVGL_VERSION_MINOR 3
#define LV_COLOR_DEPTH 16

/* Forward declaration, so that lv_anim_path_cb_t can name the animation struct before the struct
   is defined further down. */
struct _lv_anim_t;

/* ---- basic types ---- */
typedef int16_t lv_coord_t;
/* Opacity runs from 0 to 255: LV_OPA_TRANSP is fully transparent and LV_OPA_COVER fully opaque. */
typedef uint8_t lv_opa_t;
/* A selector is a part OR'ed with a state. Parts use bits 16 to 19 and states the low 16 bits, so
   LV_PART_INDICATOR | LV_STATE_CHECKED is 0x020001 and LV_PART_MAIN | LV_STATE_DEFAULT is 0. */
typedef uint32_t lv_style_selector_t;
typedef uint32_t lv_part_t;
typedef uint16_t lv_state_t;
typedef uint32_t lv_obj_flag_t;
typedef uint8_t lv_align_t;
typedef uint8_t lv_text_align_t;
typedef uint8_t lv_grad_dir_t;
typedef uint8_t lv_dither_mode_t;
typedef uint8_t lv_label_long_mode_t;
typedef uint8_t lv_text_flag_t;
typedef uint8_t lv_img_cf_t;

/* RGB565: full packs red in the top 5 bits, green in the middle 6 and blue in the low 5, as
   lv_color_make builds it. ch names the same bits, but whether its first field sits in the low
   bits depends on the compiler's bit-field layout, so full is the layout-independent way to read a
   colour. */
typedef union {
    struct {
        uint16_t blue : 5;
        uint16_t green : 6;
        uint16_t red : 5;
    } ch;
    uint16_t full;
} lv_color_t;

typedef struct {
    lv_coord_t x;
    lv_coord_t y;
} lv_point_t;

typedef struct {
    lv_coord_t x1;
    lv_coord_t y1;
    lv_coord_t x2;
    lv_coord_t y2;
} lv_area_t;

/* The largest plain coordinate, one less than the special-value bit, so an ordinary coordinate
   never carries that bit. */
#define LV_COORD_MAX 8191
/* Bit 13 (8192) marks a special value: a percentage or LV_SIZE_CONTENT. */
#define _LV_COORD_TYPE_SPEC (1 << 13)
/* The non-negative test stops negative plain coordinates from counting as special, since their
   two's-complement sign bits include bit 13; for example, -1 has bit 13 set but is not special. */
#define LV_COORD_IS_SPEC(x) (((x) & _LV_COORD_TYPE_SPEC) && (x) >= 0)
/* A percentage is the flag bit plus its value: LV_PCT(50) = 8192 | 50 = 8242. A negative
   percentage is stored as 1000 plus its magnitude, so LV_PCT(-20) = 8192 | 1020 = 9212. */
#define LV_PCT(x) ((lv_coord_t)(_LV_COORD_TYPE_SPEC | ((x) < 0 ? 1000 - (x) : (x))))
/* The flag bit with a payload of 2001: 8192 | 2001 = 10193. */
#define LV_SIZE_CONTENT ((lv_coord_t)(_LV_COORD_TYPE_SPEC | 2001))

#define LV_OPA_TRANSP 0
#define LV_OPA_0 0
/* Half opacity is 127 of 255. */
#define LV_OPA_50 127
#define LV_OPA_COVER 255
#define LV_OPA_100 255

/* Keeps the top 5 bits of red, the top 6 of green and the top 5 of blue and drops the rest, so
   nearby 24-bit colours map to the same value. For example, r = 0xFF, g = 0x80, b = 0x40 gives
   0xF800 | 0x0400 | 0x0008 = 0xFC08. */
static inline lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) {
    lv_color_t c;
    c.full = (uint16_t)(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3));
    return c;
}
/* Takes 0xRRGGBB: bits 16 to 23 are red, 8 to 15 green and 0 to 7 blue. The casts drop anything
   higher, so a top byte is ignored. */
static inline lv_color_t lv_color_hex(uint32_t c) {
    return lv_color_make((uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c);
}
/* After packing, white is 0xFFFF and black is 0x0000. */
static inline lv_color_t lv_color_white(void) { return lv_color_hex(0xFFFFFF); }
static inline lv_color_t lv_color_black(void) { return lv_color_hex(0x000000); }
/* Mixes c1 into c2 by mix (255: all c1). */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl);
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t lvl);
uint32_t lv_color_to32(lv_color_t c);

/* ---- parts, states, flags ---- */
enum {
    /* Parts step by 0x10000, leaving the low 16 bits for states; LV_PART_ANY covers all four part
       bits. */
    LV_PART_MAIN = 0x000000,
    LV_PART_SCROLLBAR = 0x010000,
    LV_PART_INDICATOR = 0x020000,
    LV_PART_KNOB = 0x030000,
    LV_PART_SELECTED = 0x040000,
    LV_PART_ITEMS = 0x050000,
    LV_PART_TICKS = 0x060000,
    LV_PART_CURSOR = 0x070000,
    LV_PART_CUSTOM_FIRST = 0x080000,
    LV_PART_ANY = 0x0F0000,
};

enum {
    /* Each state is a single bit, so states combine with OR; LV_STATE_ANY sets all 16. */
    LV_STATE_DEFAULT = 0x0000,
    LV_STATE_CHECKED = 0x0001,
    LV_STATE_FOCUSED = 0x0002,
    LV_STATE_FOCUS_KEY = 0x0004,
    LV_STATE_EDITED = 0x0008,
    LV_STATE_HOVERED = 0x0010,
    LV_STATE_PRESSED = 0x0020,
    LV_STATE_SCROLLED = 0x0040,
    LV_STATE_DISABLED = 0x0080,
    LV_STATE_ANY = 0xFFFF,
};

enum {
    /* Flags are single bits that combine with OR; LV_OBJ_FLAG_SCROLL_CHAIN is the horizontal and
       vertical chain bits together. */
    LV_OBJ_FLAG_HIDDEN = (1L << 0),
    LV_OBJ_FLAG_CLICKABLE = (1L << 1),
    LV_OBJ_FLAG_CLICK_FOCUSABLE = (1L << 2),
    LV_OBJ_FLAG_CHECKABLE = (1L << 3),
    LV_OBJ_FLAG_SCROLLABLE = (1L << 4),
    LV_OBJ_FLAG_SCROLL_ELASTIC = (1L << 5),
    LV_OBJ_FLAG_SCROLL_MOMENTUM = (1L << 6),
    LV_OBJ_FLAG_SCROLL_ONE = (1L << 7),
    LV_OBJ_FLAG_SCROLL_CHAIN_HOR = (1L << 8),
    LV_OBJ_FLAG_SCROLL_CHAIN_VER = (1L << 9),
    LV_OBJ_FLAG_SCROLL_CHAIN = (1L << 8) | (1L << 9),
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = (1L << 10),
    LV_OBJ_FLAG_SCROLL_WITH_ARROW = (1L << 11),
    LV_OBJ_FLAG_SNAPPABLE = (1L << 12),
    LV_OBJ_FLAG_PRESS_LOCK = (1L << 13),
    LV_OBJ_FLAG_EVENT_BUBBLE = (1L << 14),
    LV_OBJ_FLAG_GESTURE_BUBBLE = (1L << 15),
    LV_OBJ_FLAG_ADV_HITTEST = (1L << 16),
    LV_OBJ_FLAG_IGNORE_LAYOUT = (1L << 17),
    LV_OBJ_FLAG_FLOATING = (1L << 18),
    LV_OBJ_FLAG_OVERFLOW_VISIBLE = (1L << 19),
};

enum {
    /* Values count up from 0 in this order, so LV_ALIGN_CENTER is 9 and LV_ALIGN_OUT_TOP_LEFT is
       10. The plain positions place an object inside its base and the OUT_ ones outside it. */
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
    LV_ALIGN_OUT_TOP_LEFT,
    LV_ALIGN_OUT_TOP_MID,
    LV_ALIGN_OUT_TOP_RIGHT,
    LV_ALIGN_OUT_BOTTOM_LEFT,
    LV_ALIGN_OUT_BOTTOM_MID,
    LV_ALIGN_OUT_BOTTOM_RIGHT,
    LV_ALIGN_OUT_LEFT_TOP,
    LV_ALIGN_OUT_LEFT_MID,
    LV_ALIGN_OUT_LEFT_BOTTOM,
    LV_ALIGN_OUT_RIGHT_TOP,
    LV_ALIGN_OUT_RIGHT_MID,
    LV_ALIGN_OUT_RIGHT_BOTTOM,
};

enum { LV_TEXT_ALIGN_AUTO, LV_TEXT_ALIGN_LEFT, LV_TEXT_ALIGN_CENTER, LV_TEXT_ALIGN_RIGHT };
enum { LV_GRAD_DIR_NONE, LV_GRAD_DIR_VER, LV_GRAD_DIR_HOR };
enum { LV_DITHER_NONE, LV_DITHER_ORDERED, LV_DITHER_ERR_DIFF };
/* Text flags are bits and combine with OR. */
enum { LV_TEXT_FLAG_NONE = 0x00, LV_TEXT_FLAG_RECOLOR = 0x01, LV_TEXT_FLAG_EXPAND = 0x02, LV_TEXT_FLAG_FIT = 0x04 };
enum {
    LV_LABEL_LONG_WRAP,
    LV_LABEL_LONG_DOT,
    LV_LABEL_LONG_SCROLL,
    LV_LABEL_LONG_SCROLL_CIRCULAR,
    LV_LABEL_LONG_CLIP,
};
typedef enum { LV_ANIM_OFF, LV_ANIM_ON } lv_anim_enable_t;
/* LV_DIR_HOR is LEFT | RIGHT (0x03), LV_DIR_VER is TOP | BOTTOM (0x0C) and LV_DIR_ALL is all four. */
typedef enum { LV_DIR_NONE = 0x00, LV_DIR_LEFT = 0x01, LV_DIR_RIGHT = 0x02, LV_DIR_TOP = 0x04, LV_DIR_BOTTOM = 0x08,
               LV_DIR_HOR = 0x03, LV_DIR_VER = 0x0C, LV_DIR_ALL = 0x0F } lv_dir_t;
typedef enum {
    /* Bit 0 selects a column, 0x04 wrapping and 0x08 reversal, so COLUMN_WRAP is 0x05 and
       COLUMN_REVERSE is 0x09. */
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = 0x01,
    LV_FLEX_FLOW_ROW_WRAP = 0x04,
    LV_FLEX_FLOW_ROW_REVERSE = 0x08,
    LV_FLEX_FLOW_COLUMN_WRAP = 0x05,
    LV_FLEX_FLOW_COLUMN_REVERSE = 0x09,
} lv_flex_flow_t;
typedef enum {
    LV_FLEX_ALIGN_START,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;
typedef enum { LV_BAR_MODE_NORMAL, LV_BAR_MODE_SYMMETRICAL, LV_BAR_MODE_RANGE } lv_bar_mode_t;
typedef enum { LV_ARC_MODE_NORMAL, LV_ARC_MODE_SYMMETRICAL, LV_ARC_MODE_REVERSE } lv_arc_mode_t;

/* ---- events ---- */
typedef enum {
    /* Codes up to LV_EVENT_HIT_TEST count up from 0; VALUE_CHANGED and DELETE carry explicit
       values, 28 and 33, leaving gaps between. */
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_PRESSING,
    LV_EVENT_PRESS_LOST,
    LV_EVENT_SHORT_CLICKED,
    LV_EVENT_LONG_PRESSED,
    LV_EVENT_LONG_PRESSED_REPEAT,
    LV_EVENT_CLICKED,
    LV_EVENT_RELEASED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_GESTURE,
    LV_EVENT_KEY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_LEAVE,
    LV_EVENT_HIT_TEST,
    LV_EVENT_VALUE_CHANGED = 28,
    LV_EVENT_DELETE = 33,
} lv_event_code_t;

typedef struct _lv_obj_t lv_obj_t;
typedef struct _lv_event_t lv_event_t;
typedef void (*lv_event_cb_t)(lv_event_t* e);
/* target is the object the event was sent to, and current_target the object whose callback is
   running; the two differ while the event bubbles to parents. */
struct _lv_event_t {
    lv_obj_t* target;
    lv_obj_t* current_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
};
lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
lv_obj_t* lv_event_get_target(lv_event_t* e);
lv_obj_t* lv_event_get_current_target(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter, void* user_data);
/* Delivers an event to the object's callbacks (and its parents' when it bubbles). */
int lv_event_send(lv_obj_t* obj, lv_event_code_t code, void* param);

/* ---- input devices (the panel has none) ---- */
typedef struct _lv_indev_t lv_indev_t;
lv_indev_t* lv_indev_get_act(void);
void lv_indev_get_point(const lv_indev_t* indev, lv_point_t* point);

/* ---- fonts ---- */
typedef struct {
    /* Glyph metrics in pixels: the advance width, the size of the bitmap box, the box's offset
       from the pen position, and the bitmap's bits per pixel. */
    uint16_t adv_w;
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    int16_t ofs_y;
    uint8_t bpp;
} lv_font_glyph_dsc_t;

/* A font is used through its two callbacks, which read the font-specific data in dsc; fallback
   names another font to try for letters this one lacks. */
typedef struct _lv_font_t {
    bool (*get_glyph_dsc)(const struct _lv_font_t*, lv_font_glyph_dsc_t*, uint32_t letter, uint32_t letter_next);
    const uint8_t* (*get_glyph_bitmap)(const struct _lv_font_t*, uint32_t letter);
    lv_coord_t line_height;
    lv_coord_t base_line;
    uint8_t subpx;
    int8_t underline_position;
    int8_t underline_thickness;
    const void* dsc;
    const struct _lv_font_t* fallback;
    void* user_data;
} lv_font_t;

/* Expands to a complete extern declaration including its semicolon, so the uses below take none. */
#define LV_FONT_DECLARE(name) extern const lv_font_t name;
/* Built-in bitmap fonts, named by their line height in pixels. */
LV_FONT_DECLARE(lv_font_l13)
LV_FONT_DECLARE(lv_font_l15)
LV_FONT_DECLARE(lv_font_l16)
LV_FONT_DECLARE(lv_font_l19)
LV_FONT_DECLARE(lv_font_l22)
LV_FONT_DECLARE(lv_font_l27)
LV_FONT_DECLARE(lv_font_l33)
#define LV_FONT_DEFAULT (&lv_font_l16)

static inline lv_coord_t lv_font_get_line_height(const lv_font_t* font) { return font->line_height; }
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);

/* TinyTTF: a font of the given pixel size from TrueType data kept by the caller. */
lv_font_t* lv_tiny_ttf_create_data(const void* data, size_t data_size, lv_coord_t font_size);
lv_font_t* lv_tiny_ttf_create_file(const char* path, lv_coord_t font_size);
void lv_tiny_ttf_destroy(lv_font_t* font);

/* Text layout. */
uint32_t _lv_txt_get_next_line(const char* txt, const lv_font_t* font, lv_coord_t letter_space, lv_coord_t max_width,
                               lv_coord_t* used_width, lv_text_flag_t flag);
lv_coord_t lv_txt_get_width(const char* txt, uint32_t length, const lv_font_t* font, lv_coord_t letter_space,
                            lv_text_flag_t flag);
void lv_txt_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, lv_coord_t letter_space,
                     lv_coord_t line_space, lv_coord_t max_width, lv_text_flag_t flag);

/* ---- images ---- */
enum {
    LV_IMG_CF_UNKNOWN = 0,
    LV_IMG_CF_RAW,
    LV_IMG_CF_RAW_ALPHA,
    LV_IMG_CF_RAW_CHROMA_KEYED,
    LV_IMG_CF_TRUE_COLOR,
    LV_IMG_CF_TRUE_COLOR_ALPHA,
    LV_IMG_CF_TRUE_COLOR_CHROMA_KEYED,
    LV_IMG_CF_INDEXED_1BIT,
    LV_IMG_CF_INDEXED_2BIT,
    LV_IMG_CF_INDEXED_4BIT,
    LV_IMG_CF_INDEXED_8BIT,
    LV_IMG_CF_ALPHA_1BIT,
    LV_IMG_CF_ALPHA_2BIT,
    LV_IMG_CF_ALPHA_4BIT,
    LV_IMG_CF_ALPHA_8BIT,
    /* RGB565A8 jumps to 20, which still fits the 5-bit cf field. */
    LV_IMG_CF_RGB565A8 = 20,
};

/* The header packs into 32 bits: cf takes 5, two padding fields take 3 and 2, and width and height
   take 11 each, so an image is at most 2047 × 2047. */
typedef struct {
    uint32_t cf : 5;
    uint32_t always_zero : 3;
    uint32_t reserved : 2;
    uint32_t w : 11;
    uint32_t h : 11;
} lv_img_header_t;

/* header describes the pixel data at data, and data_size gives its length. */
typedef struct {
    lv_img_header_t header;
    uint32_t data_size;
    const uint8_t* data;
} lv_img_dsc_t;

/* Like LV_FONT_DECLARE, a complete extern declaration with its own semicolon. */
#define LV_IMG_DECLARE(name) extern const lv_img_dsc_t name;

/* ---- objects ---- */
lv_obj_t* lv_obj_create(lv_obj_t* parent);
lv_obj_t* lv_label_create(lv_obj_t* parent);
lv_obj_t* lv_img_create(lv_obj_t* parent);
lv_obj_t* lv_bar_create(lv_obj_t* parent);
lv_obj_t* lv_arc_create(lv_obj_t* parent);
lv_obj_t* lv_line_create(lv_obj_t* parent);
lv_obj_t* lv_btn_create(lv_obj_t* parent);
lv_obj_t* lv_slider_create(lv_obj_t* parent);
lv_obj_t* lv_switch_create(lv_obj_t* parent);
void lv_obj_del(lv_obj_t* obj);
void lv_obj_clean(lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_clear_flag(lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_clear_state(lv_obj_t* obj, lv_state_t state);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);

void lv_obj_set_pos(lv_obj_t* obj, lv_coord_t x, lv_coord_t y);
void lv_obj_set_x(lv_obj_t* obj, lv_coord_t x);
void lv_obj_set_y(lv_obj_t* obj, lv_coord_t y);
void lv_obj_set_size(lv_obj_t* obj, lv_coord_t w, lv_coord_t h);
void lv_obj_set_width(lv_obj_t* obj, lv_coord_t w);
void lv_obj_set_height(lv_obj_t* obj, lv_coord_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, lv_coord_t x_ofs, lv_coord_t y_ofs);
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, lv_coord_t x_ofs, lv_coord_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
void lv_obj_update_layout(const lv_obj_t* obj);
lv_coord_t lv_obj_get_x(const lv_obj_t* obj);
lv_coord_t lv_obj_get_y(const lv_obj_t* obj);
lv_coord_t lv_obj_get_width(const lv_obj_t* obj);
lv_coord_t lv_obj_get_height(const lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
void lv_obj_get_click_area(const lv_obj_t* obj, lv_area_t* area);
void lv_obj_set_ext_click_area(lv_obj_t* obj, lv_coord_t size);
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);
uint32_t lv_obj_get_index(const lv_obj_t* obj);
uint32_t lv_obj_get_child_cnt(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t id);
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);
void lv_obj_invalidate(const lv_obj_t* obj);
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);

/* ---- local styles ---- */
typedef struct _lv_style_t lv_style_t;
/* Removes the object's styles of the selector; style NULL: every local and shared style. */
void lv_obj_remove_style(lv_obj_t* obj, lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
/* Maps an animation's progress to its current value; it can name the animation struct here thanks
   to the forward declaration at the top. */
typedef int32_t (*lv_anim_path_cb_t)(const struct _lv_anim_t*);

void lv_obj_set_style_radius(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_bg_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector);
void lv_obj_set_style_bg_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector);
void lv_obj_set_style_bg_grad_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector);
void lv_obj_set_style_bg_grad_dir(lv_obj_t* obj, lv_grad_dir_t value, lv_style_selector_t selector);
void lv_obj_set_style_bg_dither_mode(lv_obj_t* obj, lv_dither_mode_t value, lv_style_selector_t selector);
void lv_obj_set_style_bg_main_stop(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_bg_grad_stop(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_bg_img_src(lv_obj_t* obj, const void* value, lv_style_selector_t selector);
void lv_obj_set_style_border_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector);
void lv_obj_set_style_border_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector);
void lv_obj_set_style_border_width(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_all(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_left(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_right(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_top(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_bottom(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_row(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_column(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_text_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector);
void lv_obj_set_style_text_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector);
void lv_obj_set_style_text_font(lv_obj_t* obj, const lv_font_t* value, lv_style_selector_t selector);
void lv_obj_set_style_text_align(lv_obj_t* obj, lv_text_align_t value, lv_style_selector_t selector);
void lv_obj_set_style_text_letter_space(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_text_line_space(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_img_recolor(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector);
void lv_obj_set_style_img_recolor_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector);
void lv_obj_set_style_img_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector);
void lv_obj_set_style_line_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector);
void lv_obj_set_style_line_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector);
void lv_obj_set_style_line_width(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_line_rounded(lv_obj_t* obj, bool value, lv_style_selector_t selector);
void lv_obj_set_style_arc_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector);
void lv_obj_set_style_arc_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector);
void lv_obj_set_style_arc_width(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t selector);
void lv_obj_set_style_arc_rounded(lv_obj_t* obj, bool value, lv_style_selector_t selector);
void lv_obj_set_style_anim_time(lv_obj_t* obj, uint32_t value, lv_style_selector_t selector);
void lv_obj_set_style_anim_speed(lv_obj_t* obj, uint32_t value, lv_style_selector_t selector);
void lv_obj_set_style_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector);

lv_color_t lv_obj_get_style_bg_color(const lv_obj_t* obj, lv_part_t part);
lv_opa_t lv_obj_get_style_bg_opa(const lv_obj_t* obj, lv_part_t part);
lv_color_t lv_obj_get_style_text_color(const lv_obj_t* obj, lv_part_t part);
const lv_font_t* lv_obj_get_style_text_font(const lv_obj_t* obj, lv_part_t part);
lv_coord_t lv_obj_get_style_text_letter_space(const lv_obj_t* obj, lv_part_t part);
lv_coord_t lv_obj_get_style_text_line_space(const lv_obj_t* obj, lv_part_t part);
lv_color_t lv_obj_get_style_arc_color(const lv_obj_t* obj, lv_part_t part);
lv_color_t lv_obj_get_style_img_recolor(const lv_obj_t* obj, lv_part_t part);
lv_coord_t lv_obj_get_style_line_width(const lv_obj_t* obj, lv_part_t part);
uint32_t lv_obj_get_style_anim_time(const lv_obj_t* obj, lv_part_t part);

/* ---- widgets ---- */
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...);
char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);

void lv_img_set_src(lv_obj_t* obj, const void* src);
const void* lv_img_get_src(lv_obj_t* obj);
void lv_img_set_angle(lv_obj_t* obj, int16_t angle);
uint16_t lv_img_get_angle(lv_obj_t* obj);

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
void lv_bar_set_mode(lv_obj_t* obj, lv_bar_mode_t mode);
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);
/* Slider calls expand to the bar functions, so a slider keeps its value and range exactly as a bar
   does. */
#define lv_slider_set_value lv_bar_set_value
#define lv_slider_set_range lv_bar_set_range
#define lv_slider_get_value lv_bar_get_value
#define LV_SLIDER_MODE_NORMAL LV_BAR_MODE_NORMAL

void lv_line_set_points(lv_obj_t* obj, const lv_point_t points[], uint16_t point_num);

void lv_arc_set_angles(lv_obj_t* obj, uint16_t start, uint16_t end);
void lv_arc_set_bg_angles(lv_obj_t* obj, uint16_t start, uint16_t end);
void lv_arc_set_rotation(lv_obj_t* obj, uint16_t rotation);
void lv_arc_set_value(lv_obj_t* obj, int16_t value);
void lv_arc_set_range(lv_obj_t* obj, int16_t min, int16_t max);
int16_t lv_arc_get_value(const lv_obj_t* obj);
uint16_t lv_arc_get_angle_start(lv_obj_t* obj);
uint16_t lv_arc_get_angle_end(lv_obj_t* obj);

/* ---- ticks, timers, animations ---- */
void lv_init(void);
bool lv_is_initialized(void);
void lv_tick_inc(uint32_t tick_period);
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
uint32_t lv_timer_handler(void);

typedef struct _lv_timer_t lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t*);
/* period is in milliseconds of lv_tick_get time, and last_run is the tick of the previous call.
   repeat_count is signed, leaving room for -1, which in LVGL means no limit. */
struct _lv_timer_t {
    uint32_t period;
    uint32_t last_run;
    lv_timer_cb_t timer_cb;
    void* user_data;
    int32_t repeat_count;
    uint32_t paused : 1;
};
lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
void lv_timer_del(lv_timer_t* timer);
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
void lv_timer_reset(lv_timer_t* timer);
void lv_timer_ready(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);

/* 0xFFFF fills every bit of the 16-bit repeat_cnt, and the play-time constant likewise fills 32
   bits. */
#define LV_ANIM_REPEAT_INFINITE 0xFFFF
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFF
typedef void (*lv_anim_exec_xcb_t)(void*, int32_t);
typedef void (*lv_anim_ready_cb_t)(struct _lv_anim_t*);
/* exec_cb receives var and each new value on the way from start_value to end_value over time ms.
   act_time is the elapsed time, below 0 while a delay runs. */
typedef struct _lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_ready_cb_t start_cb;
    lv_anim_ready_cb_t ready_cb;
    lv_anim_ready_cb_t deleted_cb;
    lv_anim_path_cb_t path_cb;
    int32_t start_value;
    int32_t current_value;
    int32_t end_value;
    int32_t time;
    int32_t act_time;
    uint32_t playback_delay;
    uint32_t playback_time;
    uint32_t repeat_delay;
    uint16_t repeat_cnt;
    uint8_t early_apply : 1;
    uint8_t playback_now : 1;
    uint8_t run_round : 1;
    uint8_t start_cb_called : 1;
    void* user_data;
} lv_anim_t;
void lv_anim_init(lv_anim_t* a);
static inline void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
static inline void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t cb) { a->exec_cb = cb; }
/* Stored signed, so a time above INT32_MAX would become negative. */
static inline void lv_anim_set_time(lv_anim_t* a, uint32_t t) { a->time = (int32_t)t; }
/* A delay is stored as a negative act_time, so 300 ms gives -300 and counting up reaches 0 when
   the delay ends; a call replaces any act_time set earlier. */
static inline void lv_anim_set_delay(lv_anim_t* a, uint32_t d) { a->act_time = -(int32_t)d; }
/* current_value starts at start, so it reads correctly before the first step. */
static inline void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->current_value = start;
    a->end_value = end;
}
static inline void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t cb) { a->path_cb = cb; }
static inline void lv_anim_set_ready_cb(lv_anim_t* a, lv_anim_ready_cb_t cb) { a->ready_cb = cb; }
static inline void lv_anim_set_playback_time(lv_anim_t* a, uint32_t t) { a->playback_time = t; }
static inline void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t d) { a->playback_delay = d; }
static inline void lv_anim_set_repeat_count(lv_anim_t* a, uint16_t c) { a->repeat_cnt = c; }
static inline void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t d) { a->repeat_delay = d; }
static inline void lv_anim_set_early_apply(lv_anim_t* a, bool en) { a->early_apply = en; }
lv_anim_t* lv_anim_start(const lv_anim_t* a);
bool lv_anim_del(void* var, lv_anim_exec_xcb_t exec_cb);
void lv_anim_del_all(void);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
uint16_t lv_anim_count_running(void);
uint32_t lv_anim_get_playtime(lv_anim_t* a);
int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_step(const lv_anim_t* a);

/* ---- display ---- */
typedef enum { LV_DISP_ROT_NONE = 0, LV_DISP_ROT_90, LV_DISP_ROT_180, LV_DISP_ROT_270 } lv_disp_rot_t;

/* size counts pixels, not bytes, and buf_act is whichever of buf1 and buf2 is being drawn into.
   flushing is volatile because lv_disp_flush_ready can clear it from outside the drawing loop. */
typedef struct _lv_disp_draw_buf_t {
    void* buf1;
    void* buf2;
    void* buf_act;
    uint32_t size; /* in pixels */
    volatile int flushing;
    volatile int flushing_last;
    volatile uint32_t last_area : 1;
    volatile uint32_t last_part : 1;
} lv_disp_draw_buf_t;

/* hor_res and ver_res are the resolution the GUI draws at. rotated has 2 bits, enough for the four
   lv_disp_rot_t values 0 to 3. flush_cb receives each area with its pixels, and
   lv_disp_flush_ready signals that it has finished with them. */
typedef struct _lv_disp_drv_t {
    lv_coord_t hor_res;
    lv_coord_t ver_res;
    lv_coord_t physical_hor_res;
    lv_coord_t physical_ver_res;
    lv_coord_t offset_x;
    lv_coord_t offset_y;
    lv_disp_draw_buf_t* draw_buf;
    uint32_t direct_mode : 1;
    uint32_t full_refresh : 1;
    uint32_t sw_rotate : 1;
    uint32_t antialiasing : 1;
    uint32_t rotated : 2;
    void (*flush_cb)(struct _lv_disp_drv_t* disp_drv, const lv_area_t* area, lv_color_t* color_p);
    void* user_data;
} lv_disp_drv_t;

typedef struct _lv_disp_t lv_disp_t;
void lv_disp_draw_buf_init(lv_disp_draw_buf_t* draw_buf, void* buf1, void* buf2, uint32_t size_in_px_cnt);
void lv_disp_drv_init(lv_disp_drv_t* driver);
lv_disp_t* lv_disp_drv_register(lv_disp_drv_t* driver);
void lv_disp_flush_ready(lv_disp_drv_t* disp_drv);
lv_disp_t* lv_disp_get_default(void);
lv_coord_t lv_disp_get_hor_res(lv_disp_t* disp);
lv_coord_t lv_disp_get_ver_res(lv_disp_t* disp);
void lv_disp_set_rotation(lv_disp_t* disp, lv_disp_rot_t rotation);
lv_disp_rot_t lv_disp_get_rotation(lv_disp_t* disp);
lv_obj_t* lv_disp_get_scr_act(lv_disp_t* disp);
/* The active screen of the default display, with both lookups made on every call. */
static inline lv_obj_t* lv_scr_act(void) { return lv_disp_get_scr_act(lv_disp_get_default()); }
void lv_refr_now(lv_disp_t* disp);

#ifdef __cplusplus
}
#endif

#endif
