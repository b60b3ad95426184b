#pragma once
// Numbers typed at prompts: base 10, leading white space skipped, an optional sign, at least one
// digit; parsing stops at the first non-digit and ignores the rest. No digit, or a value outside
// [min, max], is a parse error.
#include <cstdint>
#include <optional>
#include <string>

std::optional<int64_t> ParseNumber(const std::u16string& text, int64_t min, int64_t max);

// The typed number, or the fallback on a parse error.
int32_t ParseInt32Or(const std::u16string& text, int32_t fallback);
int64_t ParseInt64Or(const std::u16string& text, int64_t fallback);
