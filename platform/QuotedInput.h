// Outside input quoted in a program's one-line refusal: a damaged record line or an
// odd path must neither drive the terminal (escape sequences) nor make a line of
// kilobytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Export.h"

/// `text` with each control byte (below 0x20, and 0x7f) written as \t, \n, \r or \xNN,
/// each C1 control character (U+0080 to U+009F in UTF-8) as \u00NN and a backslash as
/// \\, cut to at most `most` bytes of the input (never inside a UTF-8 character) with
/// "..." added.
KVR_API std::string QuotedInput(std::string_view text, size_t most = 80);
