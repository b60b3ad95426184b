#pragma once
// The caller detail the platform's launcher leaves in the per-user value store.
#include <string>

namespace Util::Registry {

// The text value "CallerDetail" of the key "SOFTWARE\VRIN" + environmentLabel (no separator:
// "SOFTWARE\VRINDEV"), as UTF-8, without trailing CR or LF; empty when the key or value is missing,
// the value is not a text (only its kind is logged), the text still holds a control character (C0,
// DEL or C1: sdk::holdsControlCharacter, which every header value must pass; one error log), or the
// store cannot be read (a store file that is there but not read is logged once). Invalid UTF-8 in it
// becomes U+FFFD.
std::string readCallerDetail(const std::wstring& environmentLabel);

}  // namespace Util::Registry
