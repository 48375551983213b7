// Objects, local styles, layout, events, widgets' state, timers, animations
// and the display refresh of the LVGL stand-in.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "internal.h"

namespace lvsim {
namespace {

// A timer entry is only flagged dead on deletion and is erased later by Sweep, so a handle already
// taken by lv_timer_handler's snapshot still points at live memory while callbacks run.
struct Timer {
    lv_timer_t t{};
    bool alive = true;
};

// Animations use the same deferred removal as timers: alive goes false at once, and Sweep erases
// the entry once no timer handler is running.
struct Anim {
    lv_anim_t a{};
    bool alive = true;
};

// Library-wide state shared by every function below; there is a single display and a single tick
// counter.
struct State {
    bool initialized = false;
    uint32_t tick = 0;
    // Heap-allocated entries keep each lv_timer_t and lv_anim_t at a fixed address, so the
    // pointers returned to callers stay valid until Sweep erases the entry.
    std::list<std::unique_ptr<Timer>> timers;
    std::list<std::unique_ptr<Anim>> anims;
    // Nesting depth of lv_timer_handler; while above zero, Sweep does nothing so that the
    // handler's snapshot never holds erased entries.
    int timer_handler_depth = 0;
    // Tick value at the last animation step, used to work out how much time to add to every
    // animation.
    uint32_t anim_last_run = 0;
    lv_disp_t* disp = nullptr;
    // Every object created and not yet deleted; IsAlive and ObjectCount query this set, and
    // lv_event_send uses it to notice objects deleted by a callback.
    std::unordered_set<const lv_obj_t*> objects;
    // Starts true so the first UpdateLayout after a screen exists always runs.
    bool layout_dirty = true;
};

// Never destroyed: the GUI's static objects delete their LVGL objects while
// the process exits, after function-local statics would be gone.
State& S() {
    static State* s = new State;
    return *s;
}

// Erases entries already flagged dead. It is called from lv_timer_handler, lv_timer_del and
// lv_anim_del, and it skips the work while a handler is on the stack.
void Sweep() {
    auto& s = S();
    if (s.timer_handler_depth > 0) return;
    s.timers.remove_if([](const std::unique_ptr<Timer>& t) { return !t->alive; });
    s.anims.remove_if([](const std::unique_ptr<Anim>& a) { return !a->alive; });
}

// Value used when no local style entry matches. Opacities and the gradient stop default to 255,
// the font defaults to LV_FONT_DEFAULT, the background colour gets a fixed non-zero value, and
// every other property is 0.
PropValue DefaultProp(const lv_obj_t* obj, lv_part_t part, Prop prop) {
    PropValue v;
    v.num = 0;
    switch (prop) {
    case P_BG_COLOR: v.num = 0xFFFF; break;
    case P_TEXT_OPA:
    case P_IMG_OPA:
    case P_LINE_OPA:
    case P_ARC_OPA:
    case P_BORDER_OPA:
    case P_OPA: v.num = 255; break;
    case P_BG_GRAD_STOP: v.num = 255; break;
    case P_TEXT_ALIGN: v.num = LV_TEXT_ALIGN_AUTO; break;
    case P_TEXT_FONT: v.ptr = LV_FONT_DEFAULT; break;
    case P_ARC_WIDTH: v.num = (obj->type == ObjType::Arc && part == LV_PART_MAIN) ? 0 : 0; break;
    default: break;
    }
    return v;
}

// Keeps at most one entry per (selector, prop) pair: a repeated set overwrites the value in place
// rather than appending a second entry.
void SetProp(lv_obj_t* obj, lv_style_selector_t selector, Prop prop, PropValue value) {
    for (auto& e : obj->styles) {
        if (e.selector == selector && e.prop == prop) {
            e.value = value;
            MarkDirty();
            return;
        }
    }
    obj->styles.push_back({selector, prop, value});
    MarkDirty();
}
void SetNum(lv_obj_t* obj, lv_style_selector_t selector, Prop prop, int32_t n) {
    PropValue v;
    v.num = n;
    SetProp(obj, selector, prop, v);
}
void SetPtr(lv_obj_t* obj, lv_style_selector_t selector, Prop prop, const void* p) {
    PropValue v;
    v.ptr = p;
    SetProp(obj, selector, prop, v);
}

// Allocates a new object, registers it as alive and appends it as its parent's last child, so it
// is drawn above its earlier siblings.
lv_obj_t* NewObj(lv_obj_t* parent, ObjType type) {
    auto* o = new lv_obj_t;
    o->type = type;
    o->parent = parent;
    S().objects.insert(o);
    // Defaults shared by every type; the switch below trims them per type.
    o->flags = LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC |
               LV_OBJ_FLAG_SCROLL_MOMENTUM | LV_OBJ_FLAG_SCROLL_ON_FOCUS | LV_OBJ_FLAG_SCROLL_CHAIN |
               LV_OBJ_FLAG_SNAPPABLE | LV_OBJ_FLAG_PRESS_LOCK | LV_OBJ_FLAG_CLICK_FOCUSABLE;
    if (parent) parent->children.push_back(o);
    switch (type) {
    case ObjType::Obj: o->w = 100; o->h = 50; break;
    case ObjType::Label:
    case ObjType::Img:
    case ObjType::Line:
    case ObjType::Btn:
        // Content-sized types start unclickable and unscrollable. A button restores only the
        // clickable flag, so it stays unscrollable.
        o->w = LV_SIZE_CONTENT;
        o->h = LV_SIZE_CONTENT;
        o->flags &= ~(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
        if (type == ObjType::Btn) o->flags |= LV_OBJ_FLAG_CLICKABLE;
        break;
    case ObjType::Bar:
    case ObjType::Slider: o->w = 200; o->h = 10; break;
    case ObjType::Arc: o->w = 130; o->h = 130; break;
    case ObjType::Switch: o->w = 50; o->h = 25; o->flags |= LV_OBJ_FLAG_CHECKABLE; break;
    // A screen gets no size here; UpdateLayout sets its coords to the whole display.
    case ObjType::Screen: break;
    }
    MarkDirty();
    return o;
}

// Deletes children before their parent. It also drops every animation whose var is the object,
// which fires those animations' deleted_cb. Only the top object is unlinked from its parent, and
// that is done by lv_obj_del.
void DeleteTree(lv_obj_t* o) {
    for (auto* c : o->children) DeleteTree(c);
    lv_anim_del(o, nullptr);
    S().objects.erase(o);
    delete o;
}

// A coordinate is special when it is non-negative and carries the _LV_COORD_TYPE_SPEC bit;
// LV_SIZE_CONTENT is one such value and is tested separately.
bool IsSpec(lv_coord_t v) { return v >= 0 && (v & _LV_COORD_TYPE_SPEC); }
bool IsContent(lv_coord_t v) { return v == LV_SIZE_CONTENT; }
int32_t PctOf(lv_coord_t v, int32_t whole) {
    int32_t p = v & ~_LV_COORD_TYPE_SPEC;
    // Stored values above 1000 encode negative percentages: a stored 1020 becomes 1000 - 1020 =
    // -20, so 20% is subtracted from the whole.
    if (p > 1000) p = 1000 - p;
    return whole * p / 100;
}

// Areas are inclusive at both ends, so x1=0 and x2=99 give a width of 100.
lv_coord_t AreaW(const lv_area_t& a) { return static_cast<lv_coord_t>(a.x2 - a.x1 + 1); }
lv_coord_t AreaH(const lv_area_t& a) { return static_cast<lv_coord_t>(a.y2 - a.y1 + 1); }

// Natural size of an object, used when its width or height is LV_SIZE_CONTENT. Labels measure
// their text wrapped at wrap_width. Images read the descriptor header, and only when the source is
// not text. Lines take the largest point plus the line width. Every other type takes the extent of
// its visible children.
void ContentSize(lv_obj_t* o, int32_t wrap_width, int32_t* cw, int32_t* ch) {
    *cw = 0;
    *ch = 0;
    switch (o->type) {
    case ObjType::Label: {
        lv_point_t size;
        const lv_font_t* font = GetFont(o, LV_PART_MAIN);
        lv_txt_get_size(&size, o->text.c_str(), font, static_cast<lv_coord_t>(GetNum(o, LV_PART_MAIN, P_TEXT_LETTER_SPACE)),
                        static_cast<lv_coord_t>(GetNum(o, LV_PART_MAIN, P_TEXT_LINE_SPACE)),
                        static_cast<lv_coord_t>(wrap_width), LV_TEXT_FLAG_NONE);
        *cw = size.x;
        *ch = size.y;
        break;
    }
    case ObjType::Img:
        if (o->img_src && o->img_src_text.empty()) {
            auto* d = static_cast<const lv_img_dsc_t*>(o->img_src);
            *cw = d->header.w;
            *ch = d->header.h;
        }
        break;
    case ObjType::Line: {
        int32_t lw = GetNum(o, LV_PART_MAIN, P_LINE_WIDTH);
        for (uint16_t i = 0; i < o->point_num; ++i) {
            *cw = std::max<int32_t>(*cw, o->points[i].x + lw);
            *ch = std::max<int32_t>(*ch, o->points[i].y + lw);
        }
        break;
    }
    default:
        // Each visible child contributes its x offset plus its current width; hidden children do
        // not widen the parent.
        for (auto* c : o->children) {
            if (c->flags & LV_OBJ_FLAG_HIDDEN) continue;
            *cw = std::max<int32_t>(*cw, c->x + AreaW(c->coords));
            *ch = std::max<int32_t>(*ch, c->y + AreaH(c->coords));
        }
        break;
    }
}

// Adds the anchor offset for an alignment to the user offset already in *x and *y. For example,
// LV_ALIGN_CENTER with pw=320 and w=100 adds 110 to x. TOP_LEFT and any unlisted value add
// nothing.
void AlignOffset(lv_align_t align, int32_t pw, int32_t ph, int32_t w, int32_t h, int32_t* x, int32_t* y) {
    switch (align) {
    case LV_ALIGN_TOP_MID: *x += (pw - w) / 2; break;
    case LV_ALIGN_TOP_RIGHT: *x += pw - w; break;
    case LV_ALIGN_BOTTOM_LEFT: *y += ph - h; break;
    case LV_ALIGN_BOTTOM_MID: *x += (pw - w) / 2; *y += ph - h; break;
    case LV_ALIGN_BOTTOM_RIGHT: *x += pw - w; *y += ph - h; break;
    case LV_ALIGN_LEFT_MID: *y += (ph - h) / 2; break;
    case LV_ALIGN_RIGHT_MID: *x += pw - w; *y += (ph - h) / 2; break;
    case LV_ALIGN_CENTER: *x += (pw - w) / 2; *y += (ph - h) / 2; break;
    case LV_ALIGN_OUT_TOP_LEFT: *y += -h; break;
    case LV_ALIGN_OUT_TOP_MID: *x += (pw - w) / 2; *y += -h; break;
    case LV_ALIGN_OUT_TOP_RIGHT: *x += pw - w; *y += -h; break;
    case LV_ALIGN_OUT_BOTTOM_LEFT: *y += ph; break;
    case LV_ALIGN_OUT_BOTTOM_MID: *x += (pw - w) / 2; *y += ph; break;
    case LV_ALIGN_OUT_BOTTOM_RIGHT: *x += pw - w; *y += ph; break;
    case LV_ALIGN_OUT_LEFT_TOP: *x += -w; break;
    case LV_ALIGN_OUT_LEFT_MID: *x += -w; *y += (ph - h) / 2; break;
    case LV_ALIGN_OUT_LEFT_BOTTOM: *x += -w; *y += ph - h; break;
    case LV_ALIGN_OUT_RIGHT_TOP: *x += pw; break;
    case LV_ALIGN_OUT_RIGHT_MID: *x += pw; *y += (ph - h) / 2; break;
    case LV_ALIGN_OUT_RIGHT_BOTTOM: *x += pw; *y += ph - h; break;
    default: break;
    }
}

void LayoutObj(lv_obj_t* o);

// Lays out one object's children inside its content box, which is its coords minus padding. It
// resolves every child's size, stacks flex children, places the rest by alignment, and then
// recurses, so each child's box is final before its own children are laid out against it.
void LayoutChildren(lv_obj_t* o) {
    int32_t pl = GetNum(o, LV_PART_MAIN, P_PAD_LEFT), pt = GetNum(o, LV_PART_MAIN, P_PAD_TOP);
    int32_t pr = GetNum(o, LV_PART_MAIN, P_PAD_RIGHT), pb = GetNum(o, LV_PART_MAIN, P_PAD_BOTTOM);
    int32_t pw = AreaW(o->coords) - pl - pr, ph = AreaH(o->coords) - pt - pb;
    // Sizes first, then places: a flex container needs every child's size.
    for (auto* c : o->children) {
        int32_t w = c->w, h = c->h;
        // Percent sizes are taken of the parent's content box. For example, LV_PCT(50) in a
        // 320-wide parent with 10 px padding on each side gives 150.
        if (IsSpec(w) && !IsContent(w)) w = PctOf(w, pw);
        if (IsSpec(h) && !IsContent(h)) h = PctOf(h, ph);
        if (IsContent(w) || IsContent(h)) {
            int32_t cw, ch;
            // A content width is measured without wrapping (LV_COORD_MAX); otherwise the label
            // wraps at the width already resolved.
            ContentSize(c, IsContent(w) ? LV_COORD_MAX : w, &cw, &ch);
            if (IsContent(w)) w = cw;
            if (IsContent(h)) h = ch;
        }
        // Only x2 and y2 change here: the old x1 and y1 are kept so the size is stored in the area
        // until the placing passes move it.
        c->coords.x2 = static_cast<lv_coord_t>(c->coords.x1 + w - 1);
        c->coords.y2 = static_cast<lv_coord_t>(c->coords.y1 + h - 1);
    }
    if (o->flex) {
        // Bit 0 of the flow chooses column stacking; the gap comes from pad_row in a column and
        // from pad_column in a row.
        bool column = (o->flex_flow & 1) != 0;
        int32_t gap = GetNum(o, LV_PART_MAIN, column ? P_PAD_ROW : P_PAD_COLUMN);
        int32_t pos = 0;
        for (auto* c : o->children) {
            // Hidden, ignore-layout and floating children are skipped here and placed by alignment
            // in the pass below.
            if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) continue;
            int32_t w = AreaW(c->coords), h = AreaH(c->coords);
            int32_t x = column ? 0 : pos, y = column ? pos : 0;
            // Only a centred cross alignment is handled; with any other value, children sit at the
            // start of the cross axis.
            if (o->flex_cross == LV_FLEX_ALIGN_CENTER) {
                if (column) x = (pw - w) / 2;
                else y = (ph - h) / 2;
            }
            c->coords.x1 = static_cast<lv_coord_t>(o->coords.x1 + pl + x);
            c->coords.y1 = static_cast<lv_coord_t>(o->coords.y1 + pt + y);
            c->coords.x2 = static_cast<lv_coord_t>(c->coords.x1 + w - 1);
            c->coords.y2 = static_cast<lv_coord_t>(c->coords.y1 + h - 1);
            // The next child starts after this one's main-axis size plus the gap. For example, a
            // row of 40-wide children with a gap of 5 puts them at x=0, 45 and 90.
            pos += (column ? h : w) + gap;
        }
    }
    for (auto* c : o->children) {
        int32_t w = AreaW(c->coords), h = AreaH(c->coords);
        // Uses the same test as the flex pass, so every child is placed by exactly one of the two
        // passes.
        bool in_flex = o->flex && !(c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING));
        if (!in_flex) {
            int32_t x = c->x, y = c->y;
            AlignOffset(c->align, pw, ph, w, h, &x, &y);
            c->coords.x1 = static_cast<lv_coord_t>(o->coords.x1 + pl + x);
            c->coords.y1 = static_cast<lv_coord_t>(o->coords.y1 + pt + y);
            c->coords.x2 = static_cast<lv_coord_t>(c->coords.x1 + w - 1);
            c->coords.y2 = static_cast<lv_coord_t>(c->coords.y1 + h - 1);
        }
        // Recurses only after this child's box is final, because its percentage sizes and
        // alignments depend on it.
        LayoutObj(c);
    }
}

void LayoutObj(lv_obj_t* o) { LayoutChildren(o); }

void AnimTimerCb(lv_timer_t*);
void RefrTimerCb(lv_timer_t*);

}  // namespace

const char* TypeName(ObjType t) {
    switch (t) {
    case ObjType::Screen: return "screen";
    case ObjType::Obj: return "obj";
    case ObjType::Label: return "label";
    case ObjType::Img: return "img";
    case ObjType::Bar: return "bar";
    case ObjType::Arc: return "arc";
    case ObjType::Line: return "line";
    case ObjType::Btn: return "btn";
    case ObjType::Slider: return "slider";
    case ObjType::Switch: return "switch";
    }
    return "?";
}

// Picks the local style entry for the part whose state bits are all present in the object's state.
// Among the matches, the numerically largest state wins, so a state-specific entry overrides one
// with state 0 while that state is set. With no match, DefaultProp gives the value.
PropValue GetProp(const lv_obj_t* obj, lv_part_t part, Prop prop) {
    const StyleEntry* best = nullptr;
    for (const auto& e : obj->styles) {
        // Bits 16 to 23 of a selector hold the part and the low 16 bits hold the state; the part
        // must match exactly.
        if (e.prop != prop || (e.selector & 0xFF0000) != part) continue;
        lv_state_t st = static_cast<lv_state_t>(e.selector & 0xFFFF);
        if ((st & ~obj->state) != 0) continue;
        if (!best || st > (best->selector & 0xFFFF)) best = &e;
    }
    return best ? best->value : DefaultProp(obj, part, prop);
}

const lv_font_t* GetFont(const lv_obj_t* obj, lv_part_t part) {
    auto* f = static_cast<const lv_font_t*>(GetProp(obj, part, P_TEXT_FONT).ptr);
    // An explicitly set null font also falls back to the default font.
    return f ? f : LV_FONT_DEFAULT;
}

// Each change that can affect layout or pixels comes through here, so both the next layout and the
// next refresh pick it up.
void MarkDirty() {
    S().layout_dirty = true;
    if (S().disp) S().disp->dirty = true;
}

lv_disp_t* Display() { return S().disp; }

// Recomputes the whole tree from the active screen, and only when something changed since the last
// run. Getters call it first, so they return up-to-date geometry without waiting for a frame.
void UpdateLayout() {
    auto& s = S();
    if (!s.layout_dirty || !s.disp || !s.disp->screen) return;
    s.layout_dirty = false;
    lv_obj_t* scr = s.disp->screen;
    // The screen spans the logical resolution, which is already swapped for 90 and 270 degree
    // rotation.
    scr->coords = {0, 0, static_cast<lv_coord_t>(lv_disp_get_hor_res(s.disp) - 1),
                   static_cast<lv_coord_t>(lv_disp_get_ver_res(s.disp) - 1)};
    LayoutObj(scr);
}

bool IsAlive(const lv_obj_t* obj) { return S().objects.count(obj) != 0; }
size_t ObjectCount() { return S().objects.size(); }
// Counts the library's own timers as well: after lv_disp_drv_register, the animation timer and the
// refresh timer are two of them.
size_t TimerCount() {
    size_t n = 0;
    for (auto& t : S().timers)
        if (t->alive) ++n;
    return n;
}
size_t AnimationCount() { return lv_anim_count_running(); }

namespace {

// Called when an animation leg reaches its end. It counts down repeats on forward legs only and
// finishes the animation when no repeats remain and no playback leg is still due. Otherwise it
// starts a delay, given as a negative act_time, and with playback flips direction.
void AnimReady(Anim& an) {
    lv_anim_t& a = an.a;
    // LV_ANIM_REPEAT_INFINITE is never decremented, so such animations only end by deletion.
    if (!a.playback_now && a.repeat_cnt > 0 && a.repeat_cnt != LV_ANIM_REPEAT_INFINITE) a.repeat_cnt--;
    if (a.repeat_cnt == 0 && (a.playback_time == 0 || a.playback_now)) {
        // The entry is marked dead before the callbacks run, so a ready_cb that starts a new
        // animation on the same var does not see this one.
        an.alive = false;
        if (a.ready_cb) a.ready_cb(&a);
        if (a.deleted_cb) a.deleted_cb(&a);
        return;
    }
    // A negative act_time is a wait. AnimTimerCb holds the value until act_time climbs back to 0.
    a.act_time = -static_cast<int32_t>(a.repeat_delay);
    if (a.playback_time != 0) {
        if (!a.playback_now) a.act_time = -static_cast<int32_t>(a.playback_delay);
        a.playback_now = !a.playback_now;
        // For playback, the values and the two durations are swapped: with time 300 and
        // playback_time 200, the backward leg runs for 200 ms and the next forward leg for 300 ms
        // again.
        std::swap(a.start_value, a.end_value);
        uint32_t t = static_cast<uint32_t>(a.time);
        a.time = static_cast<int32_t>(a.playback_time);
        a.playback_time = t;
    }
}

// Advances every live animation by the ticks elapsed since its last run. It calls start_cb once
// when an animation leaves its initial delay and calls exec_cb only when the computed value
// changes. It runs from lv_timer_handler, so deletions made by callbacks are only flagged, and the
// snapshot stays valid.
void AnimTimerCb(lv_timer_t*) {
    auto& s = S();
    uint32_t elaps = s.tick - s.anim_last_run;
    s.anim_last_run = s.tick;
    std::vector<Anim*> snapshot;
    for (auto& a : s.anims)
        if (a->alive) snapshot.push_back(a.get());
    for (Anim* an : snapshot) {
        if (!an->alive) continue;
        lv_anim_t& a = an->a;
        int32_t before = a.act_time;
        a.act_time += static_cast<int32_t>(elaps);
        // Still waiting in a delay: no value is computed or applied.
        if (a.act_time < 0) continue;
        if (before < 0 && a.start_cb && !a.start_cb_called) {
            a.start_cb_called = 1;
            a.start_cb(&a);
            if (!an->alive) continue;
        }
        // Clamps act_time so that the final step lands exactly on end_value, even when a late tick
        // overshoots.
        if (a.act_time > a.time) a.act_time = a.time;
        int32_t v = a.path_cb ? a.path_cb(&a) : lv_anim_path_linear(&a);
        if (v != a.current_value) {
            a.current_value = v;
            if (a.exec_cb) a.exec_cb(a.var, v);
        }
        // Checks alive again, because exec_cb may have deleted this animation.
        if (an->alive && a.act_time >= a.time) AnimReady(*an);
    }
}

void RefrTimerCb(lv_timer_t*) {
    if (S().disp) lv_refr_now(S().disp);
}

// Creates a timer with no repeat limit (-1) whose period counts from the current tick, so the
// first call happens one period from now.
lv_timer_t* CreateTimer(lv_timer_cb_t cb, uint32_t period, void* user_data) {
    auto t = std::make_unique<Timer>();
    t->t.period = period;
    t->t.timer_cb = cb;
    t->t.user_data = user_data;
    t->t.repeat_count = -1;
    t->t.last_run = S().tick;
    lv_timer_t* p = &t->t;
    S().timers.push_back(std::move(t));
    return p;
}

// Dead timers are not found, so deleting an already deleted timer has no effect.
Timer* FindTimer(lv_timer_t* t) {
    for (auto& x : S().timers)
        if (&x->t == t && x->alive) return x.get();
    return nullptr;
}

}  // namespace
}  // namespace lvsim

using namespace lvsim;

extern "C" {

/* ---- colours ---- */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
    lv_color_t r;
    // Weighted per-channel mix rounded to nearest: mix=255 returns c1, mix=0 returns c2, and 128
    // gives about the midpoint.
    r.ch.red = static_cast<uint16_t>((c1.ch.red * mix + c2.ch.red * (255 - mix) + 128) / 255);
    r.ch.green = static_cast<uint16_t>((c1.ch.green * mix + c2.ch.green * (255 - mix) + 128) / 255);
    r.ch.blue = static_cast<uint16_t>((c1.ch.blue * mix + c2.ch.blue * (255 - mix) + 128) / 255);
    return r;
}
// Darkening mixes black in with weight lvl, so lvl=255 gives black and 0 leaves the colour
// unchanged; lighten does the same with white.
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl) { return lv_color_mix(lv_color_black(), c, lvl); }
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t lvl) { return lv_color_mix(lv_color_white(), c, lvl); }
uint32_t lv_color_to32(lv_color_t c) {
    // Scales the channels up to 8 bits: a red value of 31 gives (31*263+7)>>5 = 255, and a green
    // value of 63 gives (63*259+3)>>6 = 255.
    uint32_t r = (c.ch.red * 263 + 7) >> 5, g = (c.ch.green * 259 + 3) >> 6, b = (c.ch.blue * 263 + 7) >> 5;
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

/* ---- events ---- */
lv_event_code_t lv_event_get_code(lv_event_t* e) { return e->code; }
void* lv_event_get_user_data(lv_event_t* e) { return e->user_data; }
lv_obj_t* lv_event_get_target(lv_event_t* e) { return e->target; }
lv_obj_t* lv_event_get_current_target(lv_event_t* e) { return e->current_target; }
void* lv_event_get_param(lv_event_t* e) { return e->param; }
// Handlers run in registration order; adding the same callback twice makes it run twice.
void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter, void* user_data) {
    obj->events.push_back({cb, filter, user_data});
}
// Calls every matching handler on the target and then, while LV_OBJ_FLAG_EVENT_BUBBLE is set, on
// each ancestor in turn. Returns 1 as soon as a handler deletes the object it is currently running
// on, and 0 otherwise.
int lv_event_send(lv_obj_t* obj, lv_event_code_t code, void* param) {
    lv_event_t e{obj, obj, code, nullptr, param};
    for (lv_obj_t* cur = obj; cur && IsAlive(cur);) {
        e.current_target = cur;
        // Iterates over a copy, so handlers that add more callbacks to this object do not disturb
        // the loop.
        auto events = cur->events;
        for (const auto& d : events) {
            if (d.filter != LV_EVENT_ALL && d.filter != code) continue;
            e.user_data = d.user_data;
            d.cb(&e);
            if (!IsAlive(cur)) return 1;
        }
        if (!(cur->flags & LV_OBJ_FLAG_EVENT_BUBBLE)) break;
        cur = cur->parent;
    }
    return 0;
}
// No input device exists: the active device is null and the point is (-1,-1).
lv_indev_t* lv_indev_get_act(void) { return nullptr; }
void lv_indev_get_point(const lv_indev_t*, lv_point_t* point) { point->x = point->y = -1; }

/* ---- objects ---- */
lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    // A null parent creates a screen that is not clickable. It does not become the display's
    // active screen; only lv_disp_drv_register sets that.
    if (!parent) {
        lv_obj_t* o = NewObj(nullptr, ObjType::Screen);
        o->flags &= ~LV_OBJ_FLAG_CLICKABLE;
        return o;
    }
    return NewObj(parent, ObjType::Obj);
}
lv_obj_t* lv_label_create(lv_obj_t* parent) { return NewObj(parent, ObjType::Label); }
lv_obj_t* lv_img_create(lv_obj_t* parent) { return NewObj(parent, ObjType::Img); }
lv_obj_t* lv_bar_create(lv_obj_t* parent) { return NewObj(parent, ObjType::Bar); }
lv_obj_t* lv_arc_create(lv_obj_t* parent) {
    lv_obj_t* o = NewObj(parent, ObjType::Arc);
    o->arc_end = 270;
    return o;
}
lv_obj_t* lv_line_create(lv_obj_t* parent) { return NewObj(parent, ObjType::Line); }
lv_obj_t* lv_btn_create(lv_obj_t* parent) { return NewObj(parent, ObjType::Btn); }
lv_obj_t* lv_slider_create(lv_obj_t* parent) { return NewObj(parent, ObjType::Slider); }
lv_obj_t* lv_switch_create(lv_obj_t* parent) { return NewObj(parent, ObjType::Switch); }

// Deleting a dead or null object does nothing. Clearing the display's screen pointer first stops
// later layout and refresh from touching the freed tree.
void lv_obj_del(lv_obj_t* obj) {
    if (!obj || !IsAlive(obj)) return;
    if (obj->parent) {
        auto& ch = obj->parent->children;
        ch.erase(std::remove(ch.begin(), ch.end(), obj), ch.end());
    }
    if (S().disp && S().disp->screen == obj) S().disp->screen = nullptr;
    DeleteTree(obj);
    MarkDirty();
}
void lv_obj_clean(lv_obj_t* obj) {
    // Works on a copy, because each lv_obj_del removes an entry from the live children vector.
    auto children = obj->children;
    for (auto* c : children) lv_obj_del(c);
}

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    // Marks dirty only when at least one requested bit was missing, so re-adding an existing flag
    // causes no redraw.
    if ((obj->flags & f) != f) MarkDirty();
    obj->flags |= f;
}
void lv_obj_clear_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    if (obj->flags & f) MarkDirty();
    obj->flags &= ~f;
}
// has_flag needs every bit in f, while has_flag_any needs at least one; has_state below needs only
// one.
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) { return (obj->flags & f) == f; }
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f) { return (obj->flags & f) != 0; }
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) {
    obj->state = static_cast<lv_state_t>(obj->state | state);
    MarkDirty();
}
void lv_obj_clear_state(lv_obj_t* obj, lv_state_t state) {
    obj->state = static_cast<lv_state_t>(obj->state & ~state);
    MarkDirty();
}
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) { return (obj->state & state) != 0; }
lv_state_t lv_obj_get_state(const lv_obj_t* obj) { return obj->state; }

void lv_obj_set_pos(lv_obj_t* obj, lv_coord_t x, lv_coord_t y) {
    // Setting the same position again does not mark the layout dirty.
    if (obj->x == x && obj->y == y) return;
    obj->x = x;
    obj->y = y;
    MarkDirty();
}
void lv_obj_set_x(lv_obj_t* obj, lv_coord_t x) { lv_obj_set_pos(obj, x, obj->y); }
void lv_obj_set_y(lv_obj_t* obj, lv_coord_t y) { lv_obj_set_pos(obj, obj->x, y); }
void lv_obj_set_size(lv_obj_t* obj, lv_coord_t w, lv_coord_t h) {
    if (obj->w == w && obj->h == h) return;
    obj->w = w;
    obj->h = h;
    MarkDirty();
}
void lv_obj_set_width(lv_obj_t* obj, lv_coord_t w) { lv_obj_set_size(obj, w, obj->h); }
void lv_obj_set_height(lv_obj_t* obj, lv_coord_t h) { lv_obj_set_size(obj, obj->w, h); }
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) {
    obj->align = align;
    MarkDirty();
}
void lv_obj_align(lv_obj_t* obj, lv_align_t align, lv_coord_t x_ofs, lv_coord_t y_ofs) {
    obj->align = align;
    obj->x = x_ofs;
    obj->y = y_ofs;
    MarkDirty();
}
void lv_obj_center(lv_obj_t* obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }
// Turns an alignment relative to base into a plain offset from the parent's content origin, then
// resets the object's own alignment. The result is fixed at call time and does not follow base if
// it moves later. For example, base x1=50 and w=100 with LV_ALIGN_OUT_RIGHT_MID in an unpadded
// parent at 0 gives x=150.
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, lv_coord_t x_ofs, lv_coord_t y_ofs) {
    if (!base) base = obj->parent;
    // Layout must be current so base's coords and this object's size are known.
    UpdateLayout();
    int32_t w = AreaW(obj->coords), h = AreaH(obj->coords);
    int32_t x = x_ofs, y = y_ofs;
    AlignOffset(align, AreaW(base->coords), AreaH(base->coords), w, h, &x, &y);
    int32_t px = 0, py = 0;
    if (obj->parent) {
        px = obj->parent->coords.x1 + GetNum(obj->parent, LV_PART_MAIN, P_PAD_LEFT);
        py = obj->parent->coords.y1 + GetNum(obj->parent, LV_PART_MAIN, P_PAD_TOP);
    }
    obj->align = LV_ALIGN_DEFAULT;
    obj->x = static_cast<lv_coord_t>(base->coords.x1 - px + x);
    obj->y = static_cast<lv_coord_t>(base->coords.y1 - py + y);
    MarkDirty();
}
void lv_obj_update_layout(const lv_obj_t*) { UpdateLayout(); }
lv_coord_t lv_obj_get_x(const lv_obj_t* obj) {
    UpdateLayout();
    // Measured from the parent's outer edge rather than its content origin: with pad_left 10,
    // set_x(0) reads back as 10.
    return obj->parent ? static_cast<lv_coord_t>(obj->coords.x1 - obj->parent->coords.x1) : obj->coords.x1;
}
lv_coord_t lv_obj_get_y(const lv_obj_t* obj) {
    UpdateLayout();
    return obj->parent ? static_cast<lv_coord_t>(obj->coords.y1 - obj->parent->coords.y1) : obj->coords.y1;
}
lv_coord_t lv_obj_get_width(const lv_obj_t* obj) {
    UpdateLayout();
    return AreaW(obj->coords);
}
lv_coord_t lv_obj_get_height(const lv_obj_t* obj) {
    UpdateLayout();
    return AreaH(obj->coords);
}
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) {
    UpdateLayout();
    *coords = obj->coords;
}
void lv_obj_get_click_area(const lv_obj_t* obj, lv_area_t* area) {
    UpdateLayout();
    *area = obj->coords;
    area->x1 = static_cast<lv_coord_t>(area->x1 - obj->ext_click);
    area->y1 = static_cast<lv_coord_t>(area->y1 - obj->ext_click);
    area->x2 = static_cast<lv_coord_t>(area->x2 + obj->ext_click);
    area->y2 = static_cast<lv_coord_t>(area->y2 + obj->ext_click);
}
void lv_obj_set_ext_click_area(lv_obj_t* obj, lv_coord_t size) { obj->ext_click = size; }
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir) { obj->scroll_dir = static_cast<uint8_t>(dir); }
// Negative indexes count from the end and out-of-range values are clamped. For example, with 3
// children, -1 becomes 2 and 7 becomes 2. A higher index draws the object above its siblings.
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index) {
    lv_obj_t* p = obj->parent;
    if (!p) return;
    auto& ch = p->children;
    int32_t n = static_cast<int32_t>(ch.size());
    if (index < 0) index += n;
    if (index < 0) index = 0;
    if (index >= n) index = n - 1;
    ch.erase(std::remove(ch.begin(), ch.end(), obj), ch.end());
    ch.insert(ch.begin() + index, obj);
    MarkDirty();
}
uint32_t lv_obj_get_index(const lv_obj_t* obj) {
    if (!obj->parent) return 0;
    auto& ch = obj->parent->children;
    return static_cast<uint32_t>(std::find(ch.begin(), ch.end(), obj) - ch.begin());
}
uint32_t lv_obj_get_child_cnt(const lv_obj_t* obj) { return static_cast<uint32_t>(obj->children.size()); }
// Negative ids count from the end (-1 is the last child); an out-of-range id gives null.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t id) {
    int32_t n = static_cast<int32_t>(obj->children.size());
    if (id < 0) id += n;
    return id >= 0 && id < n ? obj->children[static_cast<size_t>(id)] : nullptr;
}
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) { return obj->parent; }
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    const lv_obj_t* o = obj;
    while (o->parent) o = o->parent;
    return const_cast<lv_obj_t*>(o);
}
// A null parent or the current parent is ignored. The object becomes the new parent's last child
// and keeps its x and y offsets.
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent) {
    if (!parent || obj->parent == parent) return;
    if (obj->parent) {
        auto& ch = obj->parent->children;
        ch.erase(std::remove(ch.begin(), ch.end(), obj), ch.end());
    }
    obj->parent = parent;
    parent->children.push_back(obj);
    MarkDirty();
}
void lv_obj_invalidate(const lv_obj_t*) { MarkDirty(); }
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    obj->flex = true;
    obj->flex_flow = flow;
    MarkDirty();
}
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place) {
    obj->flex_main = main_place;
    obj->flex_cross = cross_place;
    obj->flex_track = track_cross_place;
    MarkDirty();
}

/* ---- styles ---- */
void lv_obj_remove_style(lv_obj_t* obj, lv_style_t* style, lv_style_selector_t selector) {
    if (style) return;  // no shared styles exist here
    lv_part_t part = selector & 0xFF0000;
    lv_state_t state = static_cast<lv_state_t>(selector & 0xFFFF);
    auto& st = obj->styles;
    st.erase(std::remove_if(st.begin(), st.end(),
                            [&](const StyleEntry& e) {
                                bool part_ok = part == LV_PART_ANY || (e.selector & 0xFF0000) == part;
                                bool state_ok = state == LV_STATE_ANY || (e.selector & 0xFFFF) == state;
                                return part_ok && state_ok;
                            }),
             st.end());
    MarkDirty();
}
void lv_obj_remove_style_all(lv_obj_t* obj) { lv_obj_remove_style(obj, nullptr, LV_PART_ANY | LV_STATE_ANY); }

// Numeric setters store the value as int32_t; colour setters store the packed .full value, which
// GetColor reads back.
#define NUM_SETTER(name, type, prop) \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t sel) { SetNum(obj, sel, prop, (int32_t)value); }
#define COLOR_SETTER(name, prop) \
    void lv_obj_set_style_##name(lv_obj_t* obj, lv_color_t value, lv_style_selector_t sel) { SetNum(obj, sel, prop, value.full); }
NUM_SETTER(radius, lv_coord_t, P_RADIUS)
COLOR_SETTER(bg_color, P_BG_COLOR)
NUM_SETTER(bg_opa, lv_opa_t, P_BG_OPA)
COLOR_SETTER(bg_grad_color, P_BG_GRAD_COLOR)
NUM_SETTER(bg_grad_dir, lv_grad_dir_t, P_BG_GRAD_DIR)
NUM_SETTER(bg_dither_mode, lv_dither_mode_t, P_BG_DITHER)
NUM_SETTER(bg_main_stop, lv_coord_t, P_BG_MAIN_STOP)
NUM_SETTER(bg_grad_stop, lv_coord_t, P_BG_GRAD_STOP)
COLOR_SETTER(border_color, P_BORDER_COLOR)
NUM_SETTER(border_opa, lv_opa_t, P_BORDER_OPA)
NUM_SETTER(border_width, lv_coord_t, P_BORDER_WIDTH)
NUM_SETTER(pad_left, lv_coord_t, P_PAD_LEFT)
NUM_SETTER(pad_right, lv_coord_t, P_PAD_RIGHT)
NUM_SETTER(pad_top, lv_coord_t, P_PAD_TOP)
NUM_SETTER(pad_bottom, lv_coord_t, P_PAD_BOTTOM)
NUM_SETTER(pad_row, lv_coord_t, P_PAD_ROW)
NUM_SETTER(pad_column, lv_coord_t, P_PAD_COLUMN)
COLOR_SETTER(text_color, P_TEXT_COLOR)
NUM_SETTER(text_opa, lv_opa_t, P_TEXT_OPA)
NUM_SETTER(text_align, lv_text_align_t, P_TEXT_ALIGN)
NUM_SETTER(text_letter_space, lv_coord_t, P_TEXT_LETTER_SPACE)
NUM_SETTER(text_line_space, lv_coord_t, P_TEXT_LINE_SPACE)
COLOR_SETTER(img_recolor, P_IMG_RECOLOR)
NUM_SETTER(img_recolor_opa, lv_opa_t, P_IMG_RECOLOR_OPA)
NUM_SETTER(img_opa, lv_opa_t, P_IMG_OPA)
COLOR_SETTER(line_color, P_LINE_COLOR)
NUM_SETTER(line_opa, lv_opa_t, P_LINE_OPA)
NUM_SETTER(line_width, lv_coord_t, P_LINE_WIDTH)
NUM_SETTER(line_rounded, bool, P_LINE_ROUNDED)
COLOR_SETTER(arc_color, P_ARC_COLOR)
NUM_SETTER(arc_opa, lv_opa_t, P_ARC_OPA)
NUM_SETTER(arc_width, lv_coord_t, P_ARC_WIDTH)
NUM_SETTER(arc_rounded, bool, P_ARC_ROUNDED)
NUM_SETTER(anim_time, uint32_t, P_ANIM_TIME)
NUM_SETTER(anim_speed, uint32_t, P_ANIM_SPEED)
NUM_SETTER(opa, lv_opa_t, P_OPA)
void lv_obj_set_style_pad_all(lv_obj_t* obj, lv_coord_t value, lv_style_selector_t sel) {
    // Sets four separate properties, so each side can later be overridden on its own.
    SetNum(obj, sel, P_PAD_LEFT, value);
    SetNum(obj, sel, P_PAD_RIGHT, value);
    SetNum(obj, sel, P_PAD_TOP, value);
    SetNum(obj, sel, P_PAD_BOTTOM, value);
}
void lv_obj_set_style_text_font(lv_obj_t* obj, const lv_font_t* value, lv_style_selector_t sel) {
    SetPtr(obj, sel, P_TEXT_FONT, value);
}
void lv_obj_set_style_bg_img_src(lv_obj_t* obj, const void* value, lv_style_selector_t sel) {
    SetPtr(obj, sel, P_BG_IMG_SRC, value);
}

lv_color_t lv_obj_get_style_bg_color(const lv_obj_t* obj, lv_part_t part) { return GetColor(obj, part, P_BG_COLOR); }
lv_opa_t lv_obj_get_style_bg_opa(const lv_obj_t* obj, lv_part_t part) {
    return static_cast<lv_opa_t>(GetNum(obj, part, P_BG_OPA));
}
lv_color_t lv_obj_get_style_text_color(const lv_obj_t* obj, lv_part_t part) { return GetColor(obj, part, P_TEXT_COLOR); }
const lv_font_t* lv_obj_get_style_text_font(const lv_obj_t* obj, lv_part_t part) { return GetFont(obj, part); }
lv_coord_t lv_obj_get_style_text_letter_space(const lv_obj_t* obj, lv_part_t part) {
    return static_cast<lv_coord_t>(GetNum(obj, part, P_TEXT_LETTER_SPACE));
}
lv_coord_t lv_obj_get_style_text_line_space(const lv_obj_t* obj, lv_part_t part) {
    return static_cast<lv_coord_t>(GetNum(obj, part, P_TEXT_LINE_SPACE));
}
lv_color_t lv_obj_get_style_arc_color(const lv_obj_t* obj, lv_part_t part) { return GetColor(obj, part, P_ARC_COLOR); }
lv_color_t lv_obj_get_style_img_recolor(const lv_obj_t* obj, lv_part_t part) {
    return GetColor(obj, part, P_IMG_RECOLOR);
}
lv_coord_t lv_obj_get_style_line_width(const lv_obj_t* obj, lv_part_t part) {
    return static_cast<lv_coord_t>(GetNum(obj, part, P_LINE_WIDTH));
}
uint32_t lv_obj_get_style_anim_time(const lv_obj_t* obj, lv_part_t part) {
    return static_cast<uint32_t>(GetNum(obj, part, P_ANIM_TIME));
}

/* ---- widgets ---- */
void lv_label_set_text(lv_obj_t* obj, const char* text) {
    obj->text = text ? text : "";
    MarkDirty();
}
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    // Formatted text is cut to 511 characters by vsnprintf.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    lv_label_set_text(obj, buf);
}
// The pointer refers into the object's std::string and changes on the next set_text.
char* lv_label_get_text(const lv_obj_t* obj) { return const_cast<char*>(obj->text.c_str()); }
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
    obj->long_mode = long_mode;
    MarkDirty();
}
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) { return obj->long_mode; }

void lv_img_set_src(lv_obj_t* obj, const void* src) {
    obj->img_src = src;
    obj->img_src_text.clear();
    // Text sources (file paths, symbols) start with a printable or UTF-8 lead
    // byte; a descriptor starts with its colour format, below 0x20.
    if (src && static_cast<const uint8_t*>(src)[0] >= 0x20) obj->img_src_text = static_cast<const char*>(src);
    MarkDirty();
}
const void* lv_img_get_src(lv_obj_t* obj) { return obj->img_src; }
void lv_img_set_angle(lv_obj_t* obj, int16_t angle) {
    while (angle < 0) angle = static_cast<int16_t>(angle + 3600);
    obj->img_angle = static_cast<int16_t>(angle % 3600);
    MarkDirty();
}
uint16_t lv_img_get_angle(lv_obj_t* obj) { return static_cast<uint16_t>(obj->img_angle); }

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t) {
    // Clamps to the range and skips the redraw when the value is unchanged; the animation argument
    // is ignored.
    value = std::max(obj->bar_min, std::min(obj->bar_max, value));
    if (obj->bar_value == value) return;
    obj->bar_value = value;
    MarkDirty();
}
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    obj->bar_min = min;
    // An empty or inverted range is widened to one step: (10, 10) becomes 10 to 11, and the
    // current value is re-clamped.
    obj->bar_max = max > min ? max : min + 1;
    obj->bar_value = std::max(obj->bar_min, std::min(obj->bar_max, obj->bar_value));
    MarkDirty();
}
void lv_bar_set_mode(lv_obj_t* obj, lv_bar_mode_t mode) { obj->bar_mode = mode; }
int32_t lv_bar_get_value(const lv_obj_t* obj) { return obj->bar_value; }
int32_t lv_bar_get_min_value(const lv_obj_t* obj) { return obj->bar_min; }
int32_t lv_bar_get_max_value(const lv_obj_t* obj) { return obj->bar_max; }

void lv_line_set_points(lv_obj_t* obj, const lv_point_t points[], uint16_t point_num) {
    obj->points = points;
    obj->point_num = point_num;
    MarkDirty();
}

// Maps the value to an indicator end angle over the background span. For example, background 135
// to 45 gives a span of 270; value 50 in 0 to 100 gives 135 degrees, so the end is (135+135)%360 =
// 270.
static void ArcValueToAngle(lv_obj_t* obj) {
    int32_t span = obj->arc_bg_end - obj->arc_bg_start;
    if (span < 0) span += 360;
    if (obj->arc_bg_end == obj->arc_bg_start) span = 0;
    // Start and end that differ yet give span 0, such as 360 and 0, mean a full circle.
    if (obj->arc_bg_start != obj->arc_bg_end && span == 0) span = 360;
    int32_t range = obj->arc_max - obj->arc_min;
    int32_t deg = range > 0 ? (obj->arc_value - obj->arc_min) * span / range : 0;
    obj->arc_start = obj->arc_bg_start;
    // A full sweep from 0 ends at 360 rather than wrapping to 0, so the indicator does not
    // collapse to nothing.
    obj->arc_end = static_cast<uint16_t>((obj->arc_bg_start + deg) % 360 + (deg == 360 && obj->arc_bg_start == 0 ? 360 : 0));
    MarkDirty();
}
// Sets the indicator directly; the next set_value, set_range or set_bg_angles overwrites it from
// the value.
void lv_arc_set_angles(lv_obj_t* obj, uint16_t start, uint16_t end) {
    obj->arc_start = start;
    obj->arc_end = end;
    MarkDirty();
}
void lv_arc_set_bg_angles(lv_obj_t* obj, uint16_t start, uint16_t end) {
    obj->arc_bg_start = start;
    obj->arc_bg_end = end;
    ArcValueToAngle(obj);
}
void lv_arc_set_rotation(lv_obj_t* obj, uint16_t rotation) {
    obj->arc_rotation = rotation;
    MarkDirty();
}
void lv_arc_set_value(lv_obj_t* obj, int16_t value) {
    obj->arc_value = std::max(obj->arc_min, std::min(obj->arc_max, value));
    ArcValueToAngle(obj);
}
void lv_arc_set_range(lv_obj_t* obj, int16_t min, int16_t max) {
    obj->arc_min = min;
    obj->arc_max = max > min ? max : static_cast<int16_t>(min + 1);
    // Re-clamps the current value into the new range and recomputes the angles.
    lv_arc_set_value(obj, obj->arc_value);
}
int16_t lv_arc_get_value(const lv_obj_t* obj) { return obj->arc_value; }
uint16_t lv_arc_get_angle_start(lv_obj_t* obj) { return obj->arc_start; }
uint16_t lv_arc_get_angle_end(lv_obj_t* obj) { return obj->arc_end; }

/* ---- ticks and timers ---- */
void lv_init(void) {
    auto& s = S();
    if (s.initialized) return;
    s.initialized = true;
    s.anim_last_run = s.tick;
    lv_timer_t* anim = CreateTimer(AnimTimerCb, 30, nullptr);
    (void)anim;
}
bool lv_is_initialized(void) { return S().initialized; }
void lv_tick_inc(uint32_t tick_period) { S().tick += tick_period; }
uint32_t lv_tick_get(void) { return S().tick; }
// Unsigned subtraction copes with the tick wrapping around: prev 0xFFFFFFF0 with tick 0x10 gives
// 0x20.
uint32_t lv_tick_elaps(uint32_t prev_tick) { return S().tick - prev_tick; }

// Runs each live, unpaused timer whose period has elapsed. It returns the milliseconds until the
// earliest timer is due, capped at 500. The depth counter keeps Sweep from erasing entries that
// the snapshot still points at, even if callbacks delete timers or call the handler again.
uint32_t lv_timer_handler(void) {
    auto& s = S();
    s.timer_handler_depth++;
    std::vector<Timer*> snapshot;
    for (auto& t : s.timers)
        if (t->alive) snapshot.push_back(t.get());
    uint32_t next = 500;
    for (Timer* t : snapshot) {
        if (!t->alive || t->t.paused) continue;
        uint32_t elaps = s.tick - t->t.last_run;
        if (elaps < t->t.period) {
            next = std::min(next, t->t.period - elaps);
            continue;
        }
        // A count of -1 never decreases, so the timer repeats forever; a positive count reaching 0
        // marks the timer dead after this last run.
        if (t->t.repeat_count > 0) t->t.repeat_count--;
        // The period restarts from the current tick, not from when the timer was due.
        t->t.last_run = s.tick;
        if (t->t.timer_cb) t->t.timer_cb(&t->t);
        if (t->alive && t->t.repeat_count == 0) t->alive = false;
    }
    s.timer_handler_depth--;
    Sweep();
    return next;
}

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
    return CreateTimer(timer_xcb, period, user_data);
}
// Outside a timer handler the entry is erased at once; inside one it is erased when the handler
// finishes.
void lv_timer_del(lv_timer_t* timer) {
    Timer* t = FindTimer(timer);
    if (!t) return;
    t->alive = false;
    Sweep();
}
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) { timer->repeat_count = repeat_count; }
void lv_timer_set_period(lv_timer_t* timer, uint32_t period) { timer->period = period; }
void lv_timer_reset(lv_timer_t* timer) { timer->last_run = S().tick; }
// Backdates the last run by more than one period, so the next lv_timer_handler call runs the
// timer.
void lv_timer_ready(lv_timer_t* timer) { timer->last_run = S().tick - timer->period - 1; }
void lv_timer_pause(lv_timer_t* timer) { timer->paused = 1; }
void lv_timer_resume(lv_timer_t* timer) { timer->paused = 0; }

/* ---- animations ---- */
void lv_anim_init(lv_anim_t* a) {
    // Zeroes every field first, then sets the defaults: 500 ms from 0 to 100, played once, linear,
    // and applied at start.
    std::memset(a, 0, sizeof *a);
    a->time = 500;
    a->start_value = 0;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = 1;
}
lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    // Starting replaces any animation with the same exec_cb on the same var. With a null var,
    // every animation using that exec_cb is removed.
    if (a->exec_cb) lv_anim_del(a->var, a->exec_cb);
    auto an = std::make_unique<Anim>();
    an->a = *a;
    lv_anim_t* p = &an->a;
    S().anims.push_back(std::move(an));
    // Early apply writes the start value at once, so the first frame does not show the old value
    // during a delay.
    if (p->early_apply && p->exec_cb && p->var) {
        p->current_value = p->start_value;
        p->exec_cb(p->var, p->start_value);
    }
    return p;
}
// Null var or null exec_cb matches anything. Each match fires its deleted_cb, and the return value
// tells whether any animation matched.
bool lv_anim_del(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool found = false;
    for (auto& an : S().anims) {
        if (!an->alive) continue;
        if ((var == nullptr || an->a.var == var) && (exec_cb == nullptr || an->a.exec_cb == exec_cb)) {
            an->alive = false;
            if (an->a.deleted_cb) an->a.deleted_cb(&an->a);
            found = true;
        }
    }
    Sweep();
    return found;
}
void lv_anim_del_all(void) { lv_anim_del(nullptr, nullptr); }
// Unlike lv_anim_del, var must match exactly here; only exec_cb may be null as a wildcard.
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for (auto& an : S().anims)
        if (an->alive && an->a.var == var && (exec_cb == nullptr || an->a.exec_cb == exec_cb)) return &an->a;
    return nullptr;
}
// Counts animations still waiting in a delay as running.
uint16_t lv_anim_count_running(void) {
    uint16_t n = 0;
    for (auto& an : S().anims)
        if (an->alive) ++n;
    return n;
}
// Total length is n legs of time plus playback delay plus playback time, with repeat delays
// between them. For example, time 500, 3 repeats and a repeat delay of 100 give 1500 + 200 = 1700.
uint32_t lv_anim_get_playtime(lv_anim_t* a) {
    if (a->repeat_cnt == LV_ANIM_REPEAT_INFINITE) return LV_ANIM_PLAYTIME_INFINITE;
    uint32_t one = static_cast<uint32_t>(a->time) + a->playback_delay + a->playback_time;
    uint32_t n = a->repeat_cnt;
    return n * one + (n > 0 ? (n - 1) * a->repeat_delay : 0);
}
int32_t lv_anim_path_linear(const lv_anim_t* a) {
    // Progress in 1/1024 steps. For example, act_time 250 of time 500 gives 512, and 0 to 100
    // gives 100*512>>10 = 50. A zero time jumps to the end value.
    int64_t step = a->time > 0 ? static_cast<int64_t>(a->act_time) * 1024 / a->time : 1024;
    return static_cast<int32_t>(a->start_value + (static_cast<int64_t>(a->end_value - a->start_value) * step >> 10));
}
static int32_t PathCurve(const lv_anim_t* a, double (*f)(double)) {
    double t = a->time > 0 ? static_cast<double>(a->act_time) / a->time : 1.0;
    // Progress is clamped to 0 to 1 so the curves never overshoot the end values.
    t = std::min(1.0, std::max(0.0, t));
    return static_cast<int32_t>(a->start_value + std::lround((a->end_value - a->start_value) * f(t)));
}
int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
    return PathCurve(a, [](double t) { return t * t * t; });
}
int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
    // Ease-out at half time gives 1 - 0.125 = 0.875, so 0 to 100 rounds to 88.
    return PathCurve(a, [](double t) { return 1 - (1 - t) * (1 - t) * (1 - t); });
}
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
    return PathCurve(a, [](double t) { return t * t * (3 - 2 * t); });
}
// Holds the start value for the whole leg and jumps to the end value only when time is reached.
int32_t lv_anim_path_step(const lv_anim_t* a) { return a->act_time >= a->time ? a->end_value : a->start_value; }

/* ---- display ---- */
void lv_disp_draw_buf_init(lv_disp_draw_buf_t* draw_buf, void* buf1, void* buf2, uint32_t size_in_px_cnt) {
    std::memset(draw_buf, 0, sizeof *draw_buf);
    draw_buf->buf1 = buf1;
    draw_buf->buf2 = buf2;
    draw_buf->buf_act = buf1;
    // Size is in pixels, and the first band is drawn into buf1.
    draw_buf->size = size_in_px_cnt;
}
void lv_disp_drv_init(lv_disp_drv_t* driver) {
    std::memset(driver, 0, sizeof *driver);
    // Defaults are 320x240 with antialiasing; every other field is zero.
    driver->hor_res = 320;
    driver->ver_res = 240;
    driver->antialiasing = 1;
}
lv_disp_t* lv_disp_drv_register(lv_disp_drv_t* driver) {
    auto& s = S();
    // Registering a display initializes the library if needed, so the animation timer exists
    // before the refresh timer.
    if (!s.initialized) lv_init();
    auto* d = new lv_disp_t;
    d->driver = driver;
    d->rotation = static_cast<lv_disp_rot_t>(driver->rotated);
    s.disp = d;  // the first and only display is the default one
    // The display gets a fresh, empty screen as its active screen.
    d->screen = lv_obj_create(nullptr);
    // The first lv_timer_handler draws the first frame.
    lv_timer_ready(CreateTimer(RefrTimerCb, 30, nullptr));
    MarkDirty();
    return d;
}
void lv_disp_flush_ready(lv_disp_drv_t* disp_drv) {
    if (disp_drv->draw_buf) disp_drv->draw_buf->flushing = 0;
}
lv_disp_t* lv_disp_get_default(void) { return S().disp; }
lv_coord_t lv_disp_get_hor_res(lv_disp_t* disp) {
    if (!disp) disp = S().disp;
    if (!disp) return 0;
    // Rotation by 90 or 270 swaps the logical axes: a 320x240 driver reports 240 wide and 320
    // high.
    bool swap = disp->rotation == LV_DISP_ROT_90 || disp->rotation == LV_DISP_ROT_270;
    return swap ? disp->driver->ver_res : disp->driver->hor_res;
}
lv_coord_t lv_disp_get_ver_res(lv_disp_t* disp) {
    if (!disp) disp = S().disp;
    if (!disp) return 0;
    bool swap = disp->rotation == LV_DISP_ROT_90 || disp->rotation == LV_DISP_ROT_270;
    return swap ? disp->driver->hor_res : disp->driver->ver_res;
}
void lv_disp_set_rotation(lv_disp_t* disp, lv_disp_rot_t rotation) {
    if (!disp) disp = S().disp;
    if (!disp) return;
    disp->rotation = rotation;
    // The driver's rotated field is kept in step, and the new logical size is laid out on the next
    // refresh.
    disp->driver->rotated = rotation;
    MarkDirty();
}
lv_disp_rot_t lv_disp_get_rotation(lv_disp_t* disp) {
    if (!disp) disp = S().disp;
    return disp ? disp->rotation : LV_DISP_ROT_NONE;
}
lv_obj_t* lv_disp_get_scr_act(lv_disp_t* disp) {
    if (!disp) disp = S().disp;
    return disp ? disp->screen : nullptr;
}

// Redraws the whole logical screen, but only when something marked it dirty. It renders horizontal
// bands as tall as the draw buffer allows, hands each band to flush_cb, and swaps to buf2 after
// each flush when there is one.
void lv_refr_now(lv_disp_t* disp) {
    if (!disp) disp = S().disp;
    if (!disp || !disp->dirty || !disp->screen) return;
    UpdateLayout();
    // The flag is cleared before the buffer checks, so a display without a buffer or flush
    // callback does not keep asking to redraw.
    disp->dirty = false;
    lv_disp_drv_t* drv = disp->driver;
    lv_disp_draw_buf_t* db = drv->draw_buf;
    if (!db || !db->buf1 || !drv->flush_cb) return;
    lv_coord_t w = lv_disp_get_hor_res(disp), h = lv_disp_get_ver_res(disp);
    // Rows per band come from the buffer size over the logical width: 7680 pixels at width 320
    // gives 24 rows, so 10 bands for 240 rows. A buffer smaller than one row draws nothing.
    int32_t rows = static_cast<int32_t>(db->size / static_cast<uint32_t>(w));
    if (rows < 1) return;
    bool rotate = disp->rotation != LV_DISP_ROT_NONE;
    // With rotation, each band is drawn upright into rotate_buf and then copied into the driver
    // buffer in physical orientation.
    if (rotate) disp->rotate_buf.resize(static_cast<size_t>(rows) * w);
    lv_coord_t pw = drv->hor_res, ph = drv->ver_res;  // physical size
    for (int32_t y0 = 0; y0 < h; y0 += rows) {
        int32_t y1 = std::min<int32_t>(h, y0 + rows) - 1;
        lv_area_t area{0, static_cast<lv_coord_t>(y0), static_cast<lv_coord_t>(w - 1), static_cast<lv_coord_t>(y1)};
        auto* buf = static_cast<lv_color_t*>(db->buf_act);
        lv_color_t* target = rotate ? disp->rotate_buf.data() : buf;
        RenderArea(disp->screen, target, area);
        // last_area is set only for the band that holds the bottom row, so the driver can tell
        // when the frame ends.
        db->last_area = y1 == h - 1;
        db->last_part = 1;
        lv_area_t out = area;
        if (rotate) {
            int32_t sw = w, sh = y1 - y0 + 1;
            for (int32_t yy = 0; yy < sh; ++yy) {
                for (int32_t xx = 0; xx < sw; ++xx) {
                    lv_color_t c = target[yy * sw + xx];
                    int32_t lx = xx, ly = y0 + yy, px, py, ow;
                    if (disp->rotation == LV_DISP_ROT_90) {
                        px = pw - 1 - ly; py = lx; ow = sh;
                        buf[(py - 0) * ow + (px - (pw - 1 - y1))] = c;
                    } else if (disp->rotation == LV_DISP_ROT_180) {
                        px = pw - 1 - lx; py = ph - 1 - ly; ow = sw;
                        buf[(py - (ph - 1 - y1)) * ow + px] = c;
                    } else {
                        px = ly; py = ph - 1 - lx; ow = sh;
                        buf[py * ow + (px - y0)] = c;
                    }
                }
            }
            // The flushed area is in physical coordinates. At 90 degrees on a 320x240 panel,
            // logical rows 0 to 23 become physical columns 296 to 319 over the full height.
            if (disp->rotation == LV_DISP_ROT_90)
                out = {static_cast<lv_coord_t>(pw - 1 - y1), 0, static_cast<lv_coord_t>(pw - 1 - y0), static_cast<lv_coord_t>(ph - 1)};
            else if (disp->rotation == LV_DISP_ROT_180)
                out = {0, static_cast<lv_coord_t>(ph - 1 - y1), static_cast<lv_coord_t>(pw - 1), static_cast<lv_coord_t>(ph - 1 - y0)};
            else
                out = {static_cast<lv_coord_t>(y0), 0, static_cast<lv_coord_t>(y1), static_cast<lv_coord_t>(ph - 1)};
        }
        // flushing stays set until the driver calls lv_disp_flush_ready; the next band is sent
        // without waiting for that.
        db->flushing = 1;
        drv->flush_cb(drv, &out, buf);
        CountFlush();
        if (db->buf2) db->buf_act = db->buf_act == db->buf1 ? db->buf2 : db->buf1;
    }
    // One frame is counted per completed refresh, after all of its bands are flushed.
    CountFrame();
}

}  // extern "C"
