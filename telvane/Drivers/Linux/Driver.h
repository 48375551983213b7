// The render thread, the display driver over the framebuffer and the panel
// backlight through the sysfs backlight class.
#pragma once

#include <cstdint>
#include <string>

struct RenderParameters {
    int32_t brightness = 0;
    std::string backlightDirectory;  // with a trailing slash
    int32_t rotation = 0;
};

// Starts the render thread; returns once it holds the GUI mutex, which it
// keeps until the first frame is drawn and the backlight set.
void StartRenderThread(RenderParameters& parameters);
// Stops the render thread and joins it; nothing when none runs.
void StopRenderThread();
bool RenderThreadRunning();
void RenderLoop(RenderParameters* parameters);
void InitializeDriver(RenderParameters* parameters);
void InitializeBacklight(RenderParameters* parameters);
std::string FindBacklightPath(const std::string& configured);
bool FileExists(const std::string& path);
void WriteBacklight(int percent);
void SetDisplayRotation(int rotation);
int GetDisplayRotation();

// What tests look at: completed render passes, and the tick advance of the
// last pass in milliseconds.
uint64_t RenderPassCount();
int64_t LastTickAdvance();
