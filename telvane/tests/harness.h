// Test harness of the GUI library: a private mount namespace (so that /tmp
// and the sysfs backlight directories are the test's own), a log sink that
// records every line, start-up of the GUI with a frozen clock, waits on the
// render thread and pictures of the framebuffer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "GlintGui.h"
#include "lvgl_sim/hooks.h"
#include "telvane/Glint.h"

namespace harness {

struct LogLine {
    char level;
    std::string tag;
    std::string text;
    uint64_t flushes;  // flushes drawn when the line was written
};

// Whether the process runs in its own mount namespace (needs root).
bool Isolated();

void InstallLogSink();
std::vector<LogLine> Lines();
bool HasLine(const std::string& tag, const std::string& text);
size_t CountLines(const std::string& text);
// The lines of these tags, as "tag|text".
std::vector<std::string> LinesOf(const std::vector<std::string>& tags);

// Writes max_brightness to `dir` (created), or nothing for an empty dir.
void WriteMaxBrightness(const std::string& dir, int max);
// Starts the GUI with the clock frozen: time moves only by Advance.
void StartGui(int brightness = 80, Glint::Rotate rotation = Glint::Rotate0);

// Runs `f` with the GUI mutex held.
template <typename F>
auto Locked(F&& f) {
    std::lock_guard<std::mutex> lock(GuiMutex());
    return f();
}
// Waits (at most `limit`) until `pred` holds, checked with the GUI mutex held.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until the render thread has made `n` more passes.
void WaitPasses(int n = 2);
// Moves the frozen clock on in steps of at most `step`, letting the render
// thread make a pass after each.
void Advance(std::chrono::milliseconds by, std::chrono::milliseconds step = std::chrono::milliseconds(250));

std::string CurrentScreen();
std::string Tree();
// The first line of the tree dump that contains every one of `parts`.
std::string FindInTree(const std::vector<std::string>& parts);
lvsim::Framebuffer Frame();
std::string ReadFile(const std::string& path);

// Pictures: saved into the artefact folder (TELVANE_ARTIFACTS, else
// ./artifacts) and compared with tests/reference/<name>.png. With
// TELVANE_UPDATE_REFERENCES=1 the reference is written instead.
std::string ArtifactDir();
std::string SaveFrame(const std::string& name);
// Empty when the frame matches its reference within the tolerance.
std::string CompareWithReference(const std::string& name);

// A test of the running GUI: skipped without root, "/tmp/" as the backlight
// (maximum 255), started with the clock frozen, stopped afterwards.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Leaves the boot screen with a state call: its bar completes in 1 s and
    // the state's screen follows.
    static void LeaveBoot(void (*state)());
};

}  // namespace harness
