// The logging facade and the logger's state: the maximum severity and the destinations every passing
// record goes to. Nothing here is ever destroyed: the library's static destructors and threads that
// outlive an unload may still log, and must find a live logger (or none), never a destroyed one.
#include "sdk/log/Log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <locale>
#include <mutex>
#include <streambuf>

#include "sdk/log/LogSinks.h"
#include "sdk/base/Utf8.h"
#include "sdk/platform/Process.h"

// GCC says it builds with AddressSanitizer through __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ORLIX_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORLIX_WITH_ASAN 1
#endif
#endif

#if defined(ORLIX_WITH_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace sdk::log {
namespace {

// Objects that live until the process ends. After the library is unloaded nothing points at them
// any more; the leak checker is told that this is on purpose.
template <class T>
T* keepForever(T* object) {
#if defined(ORLIX_WITH_ASAN)
    __lsan_ignore_object(object);
#endif
    return object;
}

constexpr int kStopped = -1;

// One published set of destinations. A set is never changed or freed once published, so a writer
// can use the one it loaded without a lock while the set-up publishes the next.
struct SinkSet {
    std::vector<SinkPtr> sinks;
};

// All constant-initialised: usable before any dynamic initialiser and after every destructor.
std::atomic<int> g_max{static_cast<int>(Severity::info)};
std::atomic<const SinkSet*> g_sinks{nullptr};
std::mutex g_setupMutex;  // serialises changes of the destinations
std::atomic<bool> g_hasCapture{false};
std::mutex g_captureMutex;

Capture& capture() {
    static Capture* const c = keepForever(new Capture);
    return *c;
}

// Callers hold g_setupMutex.
void publish(std::vector<SinkPtr> sinks) {
    const SinkSet* set = sinks.empty() ? nullptr : keepForever(new SinkSet{std::move(sinks)});
    g_sinks.store(set, std::memory_order_release);
}

// Hands one finished message (UTF-8, one line without its end, as Line builds it) to the logger.
void write(Severity severity, const std::string& message) noexcept {
    if (g_hasCapture.load()) {
        try {
            std::lock_guard<std::mutex> lock(g_captureMutex);
            if (capture()) capture()(severity, message);
        } catch (...) {
        }
    }
    if (const SinkSet* set = g_sinks.load(std::memory_order_acquire)) dispatch(set->sinks, severity, message);
}

}  // namespace

bool isEnabled(Severity severity) noexcept {
    return static_cast<int>(severity) <= g_max.load(std::memory_order_relaxed);
}

bool exists() noexcept { return g_max.load(std::memory_order_relaxed) != kStopped; }

Severity maxSeverity() noexcept { return static_cast<Severity>(g_max.load()); }

void setMaxSeverity(Severity severity) noexcept {
    const int value = static_cast<int>(severity);
    g_max.store(value < 0 ? kStopped : value);
}

const char* severityName(Severity severity) noexcept {
    switch (severity) {
        case Severity::none: return "NONE";
        case Severity::fatal: return "FATAL";
        case Severity::error: return "ERROR";
        case Severity::warning: return "WARN";
        case Severity::info: return "INFO";
        case Severity::debug: return "DEBUG";
        case Severity::verbose: return "VERB";
    }
    return "";
}

void setCapture(Capture c) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    const bool installed = static_cast<bool>(c);
    capture() = std::move(c);
    g_hasCapture.store(installed);
}

void dispatch(const std::vector<SinkPtr>& sinks, Severity severity, std::string_view message) noexcept {
    if (sinks.empty()) return;
    try {
        spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{}, spdlog::string_view_t{},
                                     toSpdlogLevel(severity), spdlog::string_view_t(message.data(), message.size()));
        msg.thread_id = static_cast<size_t>(platform::threadId());
        for (const auto& sink : sinks) {
            try {
                sink->log(msg);
                sink->flush();  // a crash of the game must not swallow the last lines
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

void start(Severity max, std::vector<SinkPtr> sinks) {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    publish(std::move(sinks));
    setMaxSeverity(max);
}

void replaceSinks(std::vector<SinkPtr> sinks, Severity severityIfStopped) {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    publish(std::move(sinks));
    if (!exists()) setMaxSeverity(severityIfStopped);
}

void stop() noexcept {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    g_max.store(kStopped);
    g_sinks.store(nullptr, std::memory_order_release);
}

std::vector<SinkPtr> currentSinks() {
    const SinkSet* set = g_sinks.load(std::memory_order_acquire);
    return set ? set->sinks : std::vector<SinkPtr>{};
}

const std::shared_ptr<SaveAppender>& saveAppender() {
    static const std::shared_ptr<SaveAppender>* const hold =
        keepForever(new std::shared_ptr<SaveAppender>(std::make_shared<SaveAppender>()));
    return *hold;
}

// The stream behind the items that are not texts or integers: everything it is given goes straight into
// the record, escaped and within the item's cap, as it is written.
class Line::ItemStream final : public std::streambuf {
public:
    explicit ItemStream(Line& line) : line_(line), out_(this) { out_.imbue(std::locale::classic()); }
    std::ostream& out() noexcept { return out_; }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        line_.append(std::string_view(text, static_cast<std::size_t>(count)));
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char character = traits_type::to_char_type(c);
        line_.append(std::string_view(&character, 1));
        return c;
    }

private:
    Line& line_;
    std::ostream out_;
};

Line::Line(Severity severity) noexcept : severity_(severity) {}

Line::~Line() {
    // The statement ends in the caller's code, often inside a noexcept one: a record that ran out of
    // memory is dropped, never thrown.
    if (!failed_) write(severity_, text_);
}

bool Line::appendPart(std::string_view text) {
    const std::size_t taken = appendEscaped(text_, text, room_, true);
    if (taken == text.size()) return true;
    // Short of the end: the start of a sequence a next piece may complete (at most three bytes, all
    // that is left), or the cap.
    const std::string_view rest = text.substr(taken);
    if (unfinishedTail(rest) == 0) return false;
    std::copy(rest.begin(), rest.end(), carry_);
    carrySize_ = rest.size();
    return true;
}

void Line::append(std::string_view piece) noexcept {
    itemBytes_ += piece.size();
    if (cut_ || failed_) return;
    try {
        if (carrySize_ > 0) {
            // The carried start and the piece's first bytes: enough to end the carried sequence, valid or
            // not, unless the piece is shorter (then the piece is all in joined).
            char joined[sizeof carry_ + 3];
            const std::size_t held = carrySize_;
            const std::size_t added = std::min<std::size_t>(piece.size(), 3);
            std::copy(carry_, carry_ + held, joined);
            std::copy(piece.data(), piece.data() + added, joined + held);
            carrySize_ = 0;
            const std::size_t taken = appendEscaped(text_, std::string_view(joined, held + added), room_, true);
            if (taken < held) {
                if (!appendPart(std::string_view(joined + taken, held + added - taken))) cut_ = true;
                return;
            }
            piece.remove_prefix(taken - held);
        }
        if (!appendPart(piece)) cut_ = true;
    } catch (...) {
        failed_ = true;
    }
}

void Line::endItem() noexcept {
    if (carrySize_ > 0 && !cut_ && !failed_) {
        // The item ended inside a sequence: its bytes are written as what they are, bytes.
        try {
            if (appendEscaped(text_, std::string_view(carry_, carrySize_), room_) < carrySize_) cut_ = true;
        } catch (...) {
            failed_ = true;
        }
    }
    carrySize_ = 0;
    if (cut_ && !failed_) {
        try {
            appendCutNote(text_, itemBytes_);
        } catch (...) {
            failed_ = true;
        }
    }
    cut_ = false;
    room_ = kItemCap;
    itemBytes_ = 0;
}

std::ostream* Line::stream() noexcept {
    if (!stream_) {
        try {
            stream_ = std::make_unique<ItemStream>(*this);
        } catch (...) {
            failed_ = true;
            return nullptr;
        }
    }
    return &stream_->out();
}

Line& Line::operator<<(std::string_view text) noexcept {
    append(text);
    endItem();
    return *this;
}

Line& Line::operator<<(const char* text) noexcept {
    if (text) {
        // The terminator is looked for only as far as the cap: beyond it, the text is only measured.
        const std::size_t head = ::strnlen(text, kItemCap + 1);
        append(std::string_view(text, head));
        if (head > kItemCap) itemBytes_ += std::strlen(text + head);
    }
    endItem();
    return *this;
}

Line& Line::operator<<(std::wstring_view text) noexcept {
    try {
        // Only what can fit is converted (each character takes a byte or more); the rest is measured.
        const std::wstring_view head = text.substr(0, kItemCap + 1);
        append(Util::toUtf8Lossy(head));
        if (head.size() < text.size()) itemBytes_ += Util::utf8LossyLength(text.substr(head.size()));
    } catch (...) {
        failed_ = true;
    }
    endItem();
    return *this;
}

}  // namespace sdk::log
