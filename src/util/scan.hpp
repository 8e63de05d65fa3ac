#pragma once
// A formatted scanner for configuration lines, in the manner of a scanf with word fields:
//  - "%s" skips blanks, then takes one run of non-blank characters (at least one);
//  - "%%" matches a literal percent sign;
//  - a run of blanks in the format matches one or more blanks in the input, or its end;
//  - any other character must appear as written.
// Input after the end of the format is ignored. Newlines in the input are not blanks.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

// Returns the fields read in order. On a mismatch the error says why ("unexpected EOF",
// "input does not match format", "expected space in input to match format", ...).
Result<std::vector<std::string>> ScanFormat(std::string_view input, std::string_view format);

}  // namespace util
