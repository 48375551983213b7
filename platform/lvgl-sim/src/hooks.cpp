// Test hooks: PNG files, counters and the object-tree dump.
#include <png.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "internal.h"
#include "lvgl_sim/hooks.h"

namespace lvsim {
namespace {

// Tallies bumped by CountFlush and CountFrame and read by FlushCount and FrameCount. Relaxed
// ordering is enough because the counters guard no other data.
std::atomic<uint64_t> g_flushes{0};
std::atomic<uint64_t> g_frames{0};

// Deleter that lets unique_ptr close the PNG output file on every return path of WritePng, the
// setjmp error branch included.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// The error string is optional. A caller passing null gets only the bool result.
void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Appends " name=0x" and the value in upper-case hex, zero-padded to at least four digits. For
// example, 0x1F prints as bg=0x001F and 0xF800 as bg=0xF800; wider values print in full.
void Hex(std::ostringstream& out, const char* name, uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %s=0x%04X", name, v);
    out << buf;
}

// Depth-first, parent before children, each level indented two more spaces. The screen is at depth
// 0, its children get two spaces and their children four.
void DumpInto(std::ostringstream& out, const lv_obj_t* o, int depth) {
    out << std::string(static_cast<size_t>(depth) * 2, ' ') << DumpObject(o) << '\n';
    for (const lv_obj_t* c : o->children) DumpInto(out, c, depth + 1);
}

// Keeps every object on one dump line: newline becomes \n, and double quote and backslash get a
// leading backslash. For example, a"b prints as "a\"b".
std::string Quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '\n') q += "\\n";
        else if (c == '"' || c == '\\') { q += '\\'; q += c; }
        else q += c;
    }
    return q + "\"";
}

}  // namespace

void CountFlush() { g_flushes.fetch_add(1, std::memory_order_relaxed); }
void CountFrame() { g_frames.fetch_add(1, std::memory_order_relaxed); }
uint64_t FlushCount() { return g_flushes.load(std::memory_order_relaxed); }
uint64_t FrameCount() { return g_frames.load(std::memory_order_relaxed); }

// Layout is brought up to date first, so coords reflect pending position and size changes. Width
// and height come from the inclusive corners: x1=10, x2=39 gives w=30. The initial coords
// {0,0,-1,-1} give w=0 h=0.
std::string DumpObject(const lv_obj_t* o) {
    UpdateLayout();
    std::ostringstream out;
    out << TypeName(o->type) << " x=" << o->coords.x1 << " y=" << o->coords.y1 << " w=" << (o->coords.x2 - o->coords.x1 + 1)
        << " h=" << (o->coords.y2 - o->coords.y1 + 1) << " hidden=" << ((o->flags & LV_OBJ_FLAG_HIDDEN) ? 1 : 0);
    // State is printed in hex without padding, so a plain object shows state=0x0.
    char st[16];
    std::snprintf(st, sizeof st, "0x%X", o->state);
    out << " state=" << st;
    // Background colour and opacity appear only when bg opacity is above zero, so transparent
    // objects carry no bg fields.
    if (GetNum(o, LV_PART_MAIN, P_BG_OPA) > 0) {
        Hex(out, "bg", static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_BG_COLOR)));
        out << " bg_opa=" << GetNum(o, LV_PART_MAIN, P_BG_OPA);
    }
    // Only the presence of a background image is reported, as bg_img=1, not its source.
    if (GetProp(o, LV_PART_MAIN, P_BG_IMG_SRC).ptr) out << " bg_img=1";
    switch (o->type) {
    case ObjType::Label:
        Hex(out, "text_color", static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_TEXT_COLOR)));
        // The font is identified by its line height alone.
        out << " font=" << GetFont(o, LV_PART_MAIN)->line_height << " text=" << Quote(o->text);
        break;
    case ObjType::Img:
        // img_src is read as an lv_img_dsc_t only when no text source is set. The descriptor's
        // width, height and colour format are printed as plain numbers. A text source is printed
        // quoted instead.
        if (o->img_src && o->img_src_text.empty()) {
            auto* d = static_cast<const lv_img_dsc_t*>(o->img_src);
            out << " img=" << d->header.w << "x" << d->header.h << " cf=" << d->header.cf;
        } else if (!o->img_src_text.empty()) {
            out << " img=" << Quote(o->img_src_text);
        }
        // Recolor is shown when its opacity is positive, or for any LV_IMG_CF_ALPHA_8BIT
        // descriptor image even at zero recolor opacity.
        if (GetNum(o, LV_PART_MAIN, P_IMG_RECOLOR_OPA) > 0 || (o->img_src && o->img_src_text.empty() &&
                                                                static_cast<const lv_img_dsc_t*>(o->img_src)->header.cf == LV_IMG_CF_ALPHA_8BIT))
            Hex(out, "recolor", static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_IMG_RECOLOR)));
        break;
    case ObjType::Bar:
    case ObjType::Slider:
        out << " value=" << o->bar_value << " range=" << o->bar_min << ".." << o->bar_max;
        Hex(out, "indicator", static_cast<uint32_t>(GetNum(o, LV_PART_INDICATOR, P_BG_COLOR)));
        break;
    case ObjType::Arc:
        out << " value=" << o->arc_value << " angles=" << o->arc_start << ".." << o->arc_end << " bg_angles=" << o->arc_bg_start
            << ".." << o->arc_bg_end << " rotation=" << o->arc_rotation;
        Hex(out, "arc", static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_ARC_COLOR)));
        Hex(out, "indicator", static_cast<uint32_t>(GetNum(o, LV_PART_INDICATOR, P_ARC_COLOR)));
        break;
    case ObjType::Line:
        out << " points=";
        // Points are joined with ';' and coordinates with ','. Points (0,0) and (10,5) print as
        // points=0,0;10,5. Exactly point_num entries are read from points.
        for (uint16_t i = 0; i < o->point_num; ++i) out << (i ? ";" : "") << o->points[i].x << "," << o->points[i].y;
        out << " width=" << GetNum(o, LV_PART_MAIN, P_LINE_WIDTH);
        Hex(out, "line_color", static_cast<uint32_t>(GetNum(o, LV_PART_MAIN, P_LINE_COLOR)));
        break;
    default: break;
    }
    return out.str();
}

// Empty string when no display is registered or it has no screen. Otherwise the whole tree from
// the screen, one object per line.
std::string DumpTree() {
    lv_disp_t* d = Display();
    if (!d || !d->screen) return "";
    std::ostringstream out;
    DumpInto(out, d->screen, 0);
    return out.str();
}

// Convenience overload that snapshots the current framebuffer through ReadFramebuffer.
bool WritePng(const std::string& path, std::string* error) { return WritePng(path, ReadFramebuffer(), error); }

bool WritePng(const std::string& path, const Framebuffer& fb, std::string* error) {
    // Checked before fopen, so an empty framebuffer leaves no empty file behind.
    if (fb.width == 0 || fb.height == 0) {
        SetError(error, "no framebuffer");
        return false;
    }
    // "wb" truncates any existing file at path.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        SetError(error, path + ": " + std::strerror(errno));
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    // The info struct is only attempted when the write struct exists, so one null check covers
    // both failures.
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        SetError(error, "libpng: out of memory");
        return false;
    }
    // One packed RGB row (3 bytes per pixel) reused for every line. It is allocated before setjmp
    // so the error branch does not skip its construction.
    std::vector<uint8_t> row(static_cast<size_t>(fb.width) * 3);
    // With null error callbacks, libpng reports write errors by longjmp back here. The structs are
    // destroyed and the file is closed by its unique_ptr when the function returns.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        SetError(error, path + ": PNG write failed");
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, fb.width, fb.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < fb.height; ++y) {
        for (uint32_t x = 0; x < fb.width; ++x) {
            lv_color_t c;
            c.full = fb.At(x, y);
            // Each native pixel is widened by lv_color_to32 to a 0xRRGGBB-ordered value, then
            // split into bytes. For example, v=0x00FF0000 gives the row bytes FF 00 00.
            uint32_t v = lv_color_to32(c);
            row[x * 3] = static_cast<uint8_t>(v >> 16);
            row[x * 3 + 1] = static_cast<uint8_t>(v >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(v);
        }
        png_write_row(png, row.data());
    }
    // No extra chunks are written after the image data, hence nullptr.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Simplified libpng read API: the png_image must be zeroed and carry PNG_IMAGE_VERSION before
// begin_read.
bool ReadPng(const std::string& path, Framebuffer* fb, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        SetError(error, path + ": " + image.message);
        return false;
    }
    // Requests 3-byte RGB output whatever the file's own format. PNG_IMAGE_SIZE then sizes the
    // buffer for it, and a row stride of 0 means tightly packed rows.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> data(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, data.data(), 0, nullptr)) {
        SetError(error, path + ": " + image.message);
        png_image_free(&image);
        return false;
    }
    // fb is only touched after a successful decode, so on failure the caller's framebuffer keeps
    // its previous contents.
    fb->width = image.width;
    fb->height = image.height;
    fb->pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (size_t i = 0; i < fb->pixels.size(); ++i)
        fb->pixels[i] = lv_color_make(data[i * 3], data[i * 3 + 1], data[i * 3 + 2]).full;
    return true;
}

}  // namespace lvsim
