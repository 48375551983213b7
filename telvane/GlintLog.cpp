/*
 * Each finished line goes, at destruction, to the installed sink if one is set, else to standard
 * output, flushed at once.
 */
#include "GlintLog.h"

#include <cstdio>

namespace {

GlintLogSink& Sink() {
    static auto* sink = new GlintLogSink;
    return *sink;
}

}  // namespace

void SetGlintLogSink(GlintLogSink sink) { Sink() = std::move(sink); }

GlintLog::~GlintLog() {
    const std::string text = m_text.str();
    if (Sink()) {
        Sink()(m_level, m_tag, text);
        return;
    }
    std::printf("%c %s: %s\n", m_level, m_tag, text.c_str());
    std::fflush(stdout);
}
