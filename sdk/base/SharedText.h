#pragma once
// A text that never changes once made, shared by its copies: a copy costs a reference count, not an
// allocation. For a text that every request of a frame carries from the game's thread to the
// transport's (the API host), where a copy of its own would cost each call an allocation that
// another thread frees.
//
//   SharedText host = service->apiHost();
//   send(host);          // passes as const std::string&
#include <memory>
#include <string>
#include <utility>

namespace sdk {

class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
    SharedText(const char* text) : SharedText(std::string(text ? text : "")) {}                     // NOLINT

    const std::string& str() const noexcept { return text_ ? *text_ : emptyText(); }
    operator const std::string&() const noexcept { return str(); }  // NOLINT: passes as the text it holds
    bool empty() const noexcept { return str().empty(); }

private:
    static const std::string& emptyText() noexcept {
        // Never destroyed: a late reader at exit still finds it.
        static const std::string* const empty = new std::string();
        return *empty;
    }

    std::shared_ptr<const std::string> text_;
};

}  // namespace sdk
