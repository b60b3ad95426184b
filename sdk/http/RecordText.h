#pragma once
// The heap texts of the public result records. The delivery job that hands a record to the game frees
// them with the C library's free once the game's callback has returned (or when the job is discarded
// unrun). Neither function returns null: a missing value is an allocated empty text.
#include <string>
#include <string_view>

namespace sdk {

// A strdup copy of a narrow (UTF-8) text. Throws std::bad_alloc when memory is exhausted.
char* dupCString(std::string_view text);

// A wcsdup copy of a wide text (Util::toWcsdup; the source is left empty). Throws std::bad_alloc when
// memory is exhausted.
wchar_t* dupWideText(std::wstring&& text);

}  // namespace sdk
