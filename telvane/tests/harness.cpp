/*
 * Runs the GUI under test in isolation and gives tests ways to drive and inspect it. At static
 * initialisation, before main, the process moves into a private mount namespace with its own /tmp
 * and /sys/class. A mutex-guarded log sink records every line together with the flush count at
 * that moment. StartGui may run once per process: it freezes the clock, installs the sink and
 * starts Glint. Advance and WaitPasses move the frozen clock and wait for the render thread, and
 * Frame and CompareWithReference draw pending changes and check the framebuffer against reference
 * PNGs. GuiTest wires these into gtest's SetUp and TearDown.
 */
#include "harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Clock.h"
#include "Drivers/Linux/Driver.h"

#ifndef TELVANE_REFERENCE_DIR
// A relative path, resolved by realpath against the working directory when the namespace is set
// up.
#define TELVANE_REFERENCE_DIR "tests/reference"
#endif

namespace harness {
namespace {

// Requires a '/' right after the prefix, so "/tmpx" is not under "/tmp" but "/tmp" itself is. An
// empty path is never under anything.
bool Under(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Declared ahead because g_isolated's initialiser calls it before its definition below.
void MakeDirs(const std::string& path);

// Before main, while the process has one thread: a mount namespace of its
// own with a fresh /tmp and an empty /sys/class, so that the backlight
// directories and the "/tmp/" fallback are the test's own. A checkout under
// /tmp keeps its reference pictures: their folder, held open in the new
// namespace before the tmpfs hides it, is bound back in place.
const bool g_isolated = [] {
    // Without root, or if any mount fails, this yields false: Isolated() then reports it and
    // GuiTest skips every case.
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    // Makes every mount recursively private, so the tmpfs mounts below stay inside this namespace
    // and never reach the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // realpath with a null buffer mallocs the result, hence std::free. A missing folder gives null
    // and an empty string, which is not under /tmp.
    char* real = realpath(TELVANE_REFERENCE_DIR, nullptr);
    const std::string references = real ? real : "";
    std::free(real);
    // An O_PATH handle to the folder keeps pointing at the original directory after the tmpfs
    // covers /tmp.
    const int held = Under(references, "/tmp") ? open(references.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0) return false;
    if (held >= 0) {
        // The new tmpfs is empty, so the folder chain is recreated as the bind target.
        MakeDirs(references);
        const std::string source = "/proc/self/fd/" + std::to_string(held);
        // Through /proc/self/fd, the held handle's directory is bound back over the new empty
        // folder.
        const bool bound = mount(source.c_str(), references.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        close(held);
        if (!bound) return false;
    }
    if (mount("tmpfs", "/sys/class", "tmpfs", 0, "size=1m") != 0) return false;
    return true;
}();

// Shared between the log callback, which may run on the render thread, and the test thread, so
// every access locks g_logMutex.
std::mutex g_logMutex;
std::vector<LogLine> g_lines;
bool g_started = false;

// Creates each prefix ending at a '/' found from index 2 on, then the whole path, and ignores
// mkdir errors such as an existing folder. Example: "/tmp/a/" makes "/tmp", then "/tmp/a", then
// the full path again, which is already there.
void MakeDirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

}  // namespace

bool Isolated() { return g_isolated; }

void InstallLogSink() {
    Glint::SetLogCallback([](char level, const std::string& tag, const std::string& text) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        // Storing the flush count lets a test order a log line against the frames drawn so far.
        g_lines.push_back({level, tag, text, lvsim::FlushCount()});
    });
}

std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Returns a copy, so callers loop over it without holding the lock while the GUI keeps
    // logging.
    return g_lines;
}

bool HasLine(const std::string& tag, const std::string& text) {
    for (const auto& l : Lines())
        if (l.tag == tag && l.text == text) return true;
    return false;
}

size_t CountLines(const std::string& text) {
    size_t n = 0;
    for (const auto& l : Lines())
        if (l.text == text) ++n;
    return n;
}

// Output follows log order, not the order of `tags`.
std::vector<std::string> LinesOf(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& l : Lines())
        for (const auto& t : tags)
            if (l.tag == t) out.push_back(l.tag + "|" + l.text);
    return out;
}

void WriteMaxBrightness(const std::string& dir, int max) {
    // `dir` must end in '/', because the file name is appended directly.
    if (dir.empty()) return;
    MakeDirs(dir);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete on return.
    std::ofstream(dir + "max_brightness") << max << "\n";
}

void StartGui(int brightness, Glint::Rotate rotation) {
    // The GUI is process-wide state, so a second start in the same process is refused.
    if (g_started) throw std::logic_error("the GUI starts once per process: run each case on its own (ctest does)");
    g_started = true;
    telvane::FreezeClock();
    // The sink is installed before Init, so lines logged during start-up are recorded too.
    InstallLogSink();
    Glint::Init(brightness, rotation);
}

// The predicate is evaluated once before the deadline is looked at, so even a zero limit checks it
// once. Polling is every 2 ms.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (Locked(pred)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void WaitPasses(int n) {
    // The target is counted from the passes at call time. After 10 s it returns quietly even if
    // the target was not reached.
    const uint64_t target = RenderPassCount() + static_cast<uint64_t>(n);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RenderPassCount() < target && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Example: 600 ms in 250 ms steps advances 250, 250, then 100, each followed by two render passes.
// A zero or negative `by` does nothing.
void Advance(std::chrono::milliseconds by, std::chrono::milliseconds step) {
    while (by.count() > 0) {
        const auto d = by < step ? by : step;
        telvane::AdvanceClock(d);
        by -= d;
        WaitPasses(2);
    }
}

std::string CurrentScreen() {
    // An empty string means no screen is current.
    return Locked([] { return g_glintGui->CurrentScreen() ? g_glintGui->CurrentScreenName() : std::string(); });
}

std::string Tree() { return Locked([] { return lvsim::DumpTree(); }); }

// With an empty `parts`, the first line of the dump matches.
std::string FindInTree(const std::vector<std::string>& parts) {
    std::istringstream in(Tree());
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return line;
    }
    return "";
}

lvsim::Framebuffer Frame() {
    // Draws what changed since the last refresh, as LVGL's own refresh would,
    // so that a picture needs no tick of the clock.
    return Locked([] {
        lv_refr_now(nullptr);
        return lvsim::ReadFramebuffer();
    });
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing file leaves nothing to copy, so the result is an empty string.
    out << in.rdbuf();
    return out.str();
}

std::string ArtifactDir() {
    const char* env = std::getenv("TELVANE_ARTIFACTS");
    // An empty variable is treated as unset.
    std::string dir = env && *env ? env : "artifacts";
    if (dir.back() != '/') dir += '/';
    MakeDirs(dir);
    return dir;
}

std::string SaveFrame(const std::string& name) {
    const std::string path = ArtifactDir() + name + ".png";
    lvsim::WritePng(path, Frame());
    return path;
}

std::string CompareWithReference(const std::string& name) {
    const lvsim::Framebuffer frame = Frame();
    // The artefact is written before any comparison, so a failing case still leaves its picture
    // behind.
    lvsim::WritePng(ArtifactDir() + name + ".png", frame);
    const std::string reference = std::string(TELVANE_REFERENCE_DIR) + "/" + name + ".png";
    const char* update = std::getenv("TELVANE_UPDATE_REFERENCES");
    // Only the exact value "1" rewrites the reference, and then no comparison is made.
    if (update && std::string(update) == "1") {
        std::string error;
        return lvsim::WritePng(reference, frame, &error) ? "" : error;
    }
    lvsim::Framebuffer expected;
    std::string error;
    if (!lvsim::ReadPng(reference, &expected, &error)) return error;
    // Checking the size first keeps the per-pixel loop inside `expected.pixels`.
    if (expected.width != frame.width || expected.height != frame.height) return name + ": size differs";
    // Small differences (another FreeType build's anti-aliasing) pass: a
    // channel may differ by 3 steps of RGB565, and 0.5 % of the pixels more.
    size_t differing = 0;
    for (size_t i = 0; i < frame.pixels.size(); ++i) {
        const uint16_t a = frame.pixels[i], b = expected.pixels[i];
        // Unpacks RGB565. Green has 6 bits and is halved to the 5-bit scale, so a green difference
        // of 7 counts as 3 and passes, while 8 counts as 4 and fails.
        const int dr = std::abs((a >> 11) - (b >> 11)), dg = std::abs(((a >> 5) & 63) - ((b >> 5) & 63)) / 2,
                  db = std::abs((a & 31) - (b & 31));
        if (dr > 3 || dg > 3 || db > 3) ++differing;
    }
    // differing*200 > total means more than 0.5 %: of 10000 pixels, 50 may differ but 51 fail.
    if (differing * 200 > frame.pixels.size())
        return name + ": " + std::to_string(differing) + " pixels differ from " + reference;
    return "";
}

void GuiTest::SetUp() {
    // GTEST_SKIP returns from SetUp, which is why derived fixtures check IsSkipped before going
    // on.
    if (!Isolated()) GTEST_SKIP() << "needs root for a private mount namespace";
    WriteMaxBrightness("/tmp/", 255);
    StartGui();
}

void GuiTest::TearDown() { Glint::Exit(); }

void GuiTest::LeaveBoot(void (*state)()) {
    state();
    // One 1100 ms step covers the boot bar's 1 s in a single advance.
    Advance(std::chrono::milliseconds(1100), std::chrono::milliseconds(1100));
    // The state's screen is taken to have followed once no hold priority and no refresh are left.
    ASSERT_TRUE(WaitFor([] { return g_glintGui->m_holdPriority == 0 && !g_glintGui->m_refreshPending; }));
}

}  // namespace harness
