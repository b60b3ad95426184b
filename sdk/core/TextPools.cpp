#include "sdk/core/TextPools.h"

#include <mutex>
#include <set>

namespace sdk {
namespace {

// Node-based sets: an element's characters never move once inserted. The pools live until the
// process ends (threads still running at unload may hold their pointers), so they are never destroyed.
template <class Text>
struct Pool {
    std::mutex mutex;
    std::set<Text> texts;

    const typename Text::value_type* intern(const Text& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.insert(text).first->c_str();
    }
};

Pool<std::string>& textPool() {
    static auto* pool = new Pool<std::string>;
    return *pool;
}

Pool<std::wstring>& wideTextPool() {
    static auto* pool = new Pool<std::wstring>;
    return *pool;
}

}  // namespace

const char* internText(const std::string& text) { return textPool().intern(text); }

const wchar_t* internWideText(const std::wstring& text) { return wideTextPool().intern(text); }

// The pooled empty texts, so an empty answer has the same pointer on every path.
const char* emptyText() noexcept {
    try {
        static const char* const empty = internText(std::string());
        return empty;
    } catch (...) {
        return "";
    }
}

const wchar_t* emptyWideText() noexcept {
    try {
        static const wchar_t* const empty = internWideText(std::wstring());
        return empty;
    } catch (...) {
        return L"";
    }
}

OrlixPCAddInResult emptyAddInResult() noexcept {
    OrlixPCAddInResult result;
    result.accessToken = emptyText();
    result.environment = emptyText();
    result.gameId = emptyText();
    result.memberNo = 0;
    return result;
}

}  // namespace sdk
