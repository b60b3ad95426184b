/*
 * Copies texts onto the C heap, turning a null result into an exception.
 */
#include "sdk/http/RecordText.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/base/Util.h"

namespace sdk {

char* dupCString(std::string_view text) {
    // An empty text still asks for 1 byte: malloc(0) may return null, which would pass for
    // exhaustion.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

wchar_t* dupWideText(std::wstring&& text) {
    wchar_t* copy = Util::toWcsdup(std::move(text));
    if (copy == nullptr) throw std::bad_alloc();
    return copy;
}

}  // namespace sdk
