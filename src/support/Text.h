#pragma once

#include <string>
#include <string_view>

namespace tallyglass {

// The UTF-8 text without the white space and line breaks at either end, by Unicode's White_Space
// property as ICU defines it (U+00A0, U+2028, U+3000, ... as well as ASCII white space). Bytes
// that are not UTF-8 end the trimming where they stand.
std::string trimmedWhiteSpace(std::string_view text);

}  // namespace tallyglass
