// The trace of stack calls as it is kept: each call's arguments as they were
// passed, made text only when somebody reads the trace.  A controller does
// not format anything per call; neither does the simulation while nobody
// looks, so the driver's cost under it is the driver's own.
#ifndef BLUETOPIA_SIM_TRACE_H
#define BLUETOPIA_SIM_TRACE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace bluetopia_sim {

// Arguments of one call, written out as `os << a` would, ", " between them.
class TraceArgs {
public:
    TraceArgs() = default;
    template <typename... A> explicit TraceArgs(const A&... a) { (Add(a), ...); }
    TraceArgs(TraceArgs&&) noexcept = default;
    TraceArgs& operator=(TraceArgs&&) noexcept = default;

    template <typename T> void Add(const T& v)
    {
        if constexpr (std::is_same_v<T, bool>) {
            Put(Kind::Unsigned, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                             std::is_same_v<T, unsigned char>) {
            Put(Kind::Char, static_cast<unsigned char>(v));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            Put(Kind::Signed, static_cast<uint64_t>(static_cast<int64_t>(v)));
        } else if constexpr (std::is_integral_v<T>) {
            Put(Kind::Unsigned, static_cast<uint64_t>(v));
        } else if constexpr (std::is_enum_v<T>) {
            Add(static_cast<std::underlying_type_t<T>>(v));
        } else {
            static_assert(std::is_convertible_v<const T&, std::string>, "a traced argument is a number or text");
            AddText(std::string(v), false);
        }
    }
    // Text put after the arguments as it stands, without a separator.
    void Append(std::string text) { AddText(std::move(text), true); }

    std::string Text() const
    {
        std::string out;
        size_t text = 0;
        for (size_t i = 0; i < Count(); ++i) {
            Kind k = KindAt(i);
            if (i > 0 && k != Kind::Raw) out += ", ";
            uint64_t b = BitsAt(i);
            switch (k) {
            case Kind::Signed: out += std::to_string(static_cast<int64_t>(b)); break;
            case Kind::Unsigned: out += std::to_string(b); break;
            case Kind::Char: out += static_cast<char>(b); break;
            case Kind::Text:
            case Kind::Raw: out += rest_->texts[text++]; break;
            }
        }
        return out;
    }

private:
    enum class Kind : uint8_t { Signed, Unsigned, Char, Text, Raw };
    // Enough for every call of the notification road; longer or textual
    // argument lists go on in `rest_`.
    static constexpr size_t kInline = 6;
    struct Rest {
        std::vector<Kind> kinds;
        std::vector<uint64_t> bits;
        std::vector<std::string> texts;
    };

    size_t Count() const { return inline_ + (rest_ ? rest_->kinds.size() : 0); }
    Kind KindAt(size_t i) const { return i < inline_ ? kinds_[i] : rest_->kinds[i - inline_]; }
    uint64_t BitsAt(size_t i) const { return i < inline_ ? bits_[i] : rest_->bits[i - inline_]; }

    void Put(Kind k, uint64_t bits)
    {
        // Once anything went to `rest_`, the order keeps everything after it there.
        if (!rest_ && inline_ < kInline) {
            kinds_[inline_] = k;
            bits_[inline_++] = bits;
            return;
        }
        Spill().kinds.push_back(k);
        rest_->bits.push_back(bits);
    }
    void AddText(std::string text, bool raw)
    {
        Rest& r = Spill();
        r.kinds.push_back(raw ? Kind::Raw : Kind::Text);
        r.bits.push_back(0);
        r.texts.push_back(std::move(text));
    }
    Rest& Spill()
    {
        if (!rest_) rest_ = std::make_unique<Rest>();
        return *rest_;
    }

    uint8_t inline_ = 0;
    Kind kinds_[kInline] = {};
    uint64_t bits_[kInline] = {};
    std::unique_ptr<Rest> rest_;
};

// One traced call as kept; `op` names an interface function (static text).
struct TraceRecord {
    const char* op;
    TraceArgs args;
    int result;
};

} // namespace bluetopia_sim

#endif
