// Selector parameters: the text after "?" read as
// application/x-www-form-urlencoded name=value pairs ("&" separators, "+" as
// space, percent-decoding, the first "=" splits name from value).
//
// Thread-safety: pure functions; safe for concurrent use.
#ifndef KAVEX_HOST_PARAMETERS_H_
#define KAVEX_HOST_PARAMETERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kresult.h"

namespace kavex {

// All pairs in order, names and values decoded byte for byte.
std::vector<std::pair<std::string, std::string>> parse_parameters_exact(std::string_view text);
// All pairs in order, names and values decoded (invalid UTF-8 replaced).
std::vector<std::pair<std::string, std::string>> parse_parameters(std::string_view text);

// The value of `name` when it occurs once, nullopt when it does not occur;
// fails with "Duplicated parameter `{}` detected." when it occurs more than
// once.
KResult<std::optional<std::string>> unique_parameter(std::string_view text, std::string_view name);

}  // namespace kavex

#endif  // KAVEX_HOST_PARAMETERS_H_
