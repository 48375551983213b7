// lv_drivers' framebuffer driver over memory or a shared file.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "lv_drivers/display/fbdev.h"
#include "lvgl_sim/hooks.h"

namespace lvsim {
namespace {

// Defaults to 135×240 unless the environment overrides it. `mem` comes either from calloc or from
// a shared mapping; `mapped` selects which release fbdev_exit uses, and `fd` is open only for the
// mapping.
struct Fb {
    uint32_t width = 135;
    uint32_t height = 240;
    uint16_t* mem = nullptr;
    size_t bytes = 0;
    bool mapped = false;
    int fd = -1;
};

// Allocated on first use and never deleted, so the state outlives static destruction.
Fb& F() {
    static Fb* fb = new Fb;
    return *fb;
}

// Accepts "WxH" with nothing after H, each side 1..2048, e.g. "240x320". On failure the outputs
// are left alone, so the defaults remain.
bool ParseSize(const char* text, uint32_t* w, uint32_t* h) {
    char* end = nullptr;
    unsigned long a = std::strtoul(text, &end, 10);
    if (end == text || *end != 'x') return false;
    const char* second = end + 1;
    unsigned long b = std::strtoul(second, &end, 10);
    if (end == second || *end != '\0' || a == 0 || b == 0 || a > 2048 || b > 2048) return false;
    *w = static_cast<uint32_t>(a);
    *h = static_cast<uint32_t>(b);
    return true;
}

}  // namespace

// Returns an empty result before fbdev_init has allocated memory; otherwise it copies the pixels
// out.
Framebuffer ReadFramebuffer() {
    Framebuffer out;
    Fb& f = F();
    if (!f.mem) return out;
    out.width = f.width;
    out.height = f.height;
    out.pixels.assign(f.mem, f.mem + static_cast<size_t>(f.width) * f.height);
    return out;
}

}  // namespace lvsim

using namespace lvsim;

extern "C" {

void fbdev_init(void) {
    Fb& f = F();
    // A second call does nothing once memory exists. After a failed init, mem is still null, so a
    // later call tries again.
    if (f.mem) return;
    if (const char* size = std::getenv("LVSIM_FB_SIZE")) {
        if (!ParseSize(size, &f.width, &f.height))
            std::fprintf(stderr, "fbdev: ignoring LVSIM_FB_SIZE \"%s\" (expected WxH)\n", size);
    }
    // Two bytes per pixel. The size is fixed before choosing the backing so the file, mapping and
    // allocation all agree.
    f.bytes = static_cast<size_t>(f.width) * f.height * 2;
    // With LVSIM_FBDEV set, the pixels live in a file mapped shared, so other processes reading it
    // see each flush. Any failure leaves mem null rather than falling back to plain memory.
    if (const char* path = std::getenv("LVSIM_FBDEV"); path && *path) {
        f.fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // ftruncate sizes the file to exactly one frame, growing or shrinking an existing file.
        if (f.fd < 0 || ftruncate(f.fd, static_cast<off_t>(f.bytes)) != 0) {
            std::fprintf(stderr, "fbdev: cannot open %s: %s\n", path, std::strerror(errno));
            if (f.fd >= 0) close(f.fd);
            f.fd = -1;
            return;
        }
        void* p = mmap(nullptr, f.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "fbdev: cannot map %s: %s\n", path, std::strerror(errno));
            close(f.fd);
            f.fd = -1;
            return;
        }
        f.mem = static_cast<uint16_t*>(p);
        f.mapped = true;
        std::memset(f.mem, 0, f.bytes);
        return;
    }
    f.mem = static_cast<uint16_t*>(std::calloc(1, f.bytes));
}

// Releases memory the way it was obtained and resets the state so fbdev_init can run again; the
// size is kept.
void fbdev_exit(void) {
    Fb& f = F();
    if (f.mapped) munmap(f.mem, f.bytes);
    else std::free(f.mem);
    if (f.fd >= 0) close(f.fd);
    f.mem = nullptr;
    f.mapped = false;
    f.fd = -1;
}

void fbdev_get_sizes(uint32_t* width, uint32_t* height) {
    if (width) *width = F().width;
    if (height) *height = F().height;
}

void fbdev_flush(lv_disp_drv_t* drv, const lv_area_t* area, lv_color_t* color_p) {
    Fb& f = F();
    // Areas lying wholly off the framebuffer are dropped. Others are clipped to it.
    if (f.mem && area->x2 >= 0 && area->y2 >= 0 && area->x1 < static_cast<int32_t>(f.width) &&
        area->y1 < static_cast<int32_t>(f.height)) {
        // The source stride is the full width of the flushed area, before clipping. Example:
        // x1=-5, x2=10 gives w=16, and each row copies from source column 5 into columns 0..10.
        int32_t w = area->x2 - area->x1 + 1;
        int32_t x1 = std::max<int32_t>(0, area->x1), x2 = std::min<int32_t>(static_cast<int32_t>(f.width) - 1, area->x2);
        int32_t y1 = std::max<int32_t>(0, area->y1), y2 = std::min<int32_t>(static_cast<int32_t>(f.height) - 1, area->y2);
        for (int32_t y = y1; y <= y2; ++y) {
            const lv_color_t* src = color_p + static_cast<size_t>(y - area->y1) * w + (x1 - area->x1);
            std::memcpy(f.mem + static_cast<size_t>(y) * f.width + x1, src, static_cast<size_t>(x2 - x1 + 1) * 2);
        }
    }
    // LVGL is told the flush finished even when nothing was copied.
    lv_disp_flush_ready(drv);
}

}  // extern "C"
