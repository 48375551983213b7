// Test hooks of the LVGL stand-in: what a test needs to see of the panel
// without being part of the graphics library's interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lvgl.h"

namespace lvsim {

// The framebuffer as fbdev_init set it up (RGB565, row-major).
struct Framebuffer {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint16_t> pixels;
    uint16_t At(uint32_t x, uint32_t y) const { return pixels.at(y * width + x); }
};
Framebuffer ReadFramebuffer();

// Writes the framebuffer as an 8-bit RGB PNG; false with errno-like text in
// `error` when the file cannot be written.
bool WritePng(const std::string& path, std::string* error = nullptr);
bool WritePng(const std::string& path, const Framebuffer& fb, std::string* error = nullptr);
// Reads an 8-bit RGB(A) PNG back into RGB565 pixels.
bool ReadPng(const std::string& path, Framebuffer* fb, std::string* error = nullptr);

// Number of flush callbacks the display driver got since start.
uint64_t FlushCount();
// Number of complete refreshes (frames) drawn since start.
uint64_t FrameCount();

// One line per object of the active screen, depth-first in drawing order:
// indentation by depth, then type, coordinates, size, hidden, state, text,
// values and colours, e.g.
//   "  label x=15 y=50 w=105 h=19 hidden=0 state=0x0 text_color=0xFFFF font=19 text=\"Restarting\"".
std::string DumpTree();
std::string DumpObject(const lv_obj_t* obj);

// Whether an object is still alive (not deleted).
bool IsAlive(const lv_obj_t* obj);
// Number of live objects, timers and animations (leak checks in tests).
size_t ObjectCount();
size_t TimerCount();
size_t AnimationCount();

}  // namespace lvsim
