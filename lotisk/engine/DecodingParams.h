// The transcriber's decoding settings in whisper.cpp's terms. whisper.cpp's decoder follows the
// published Whisper decoding procedure but not every one of its knobs exists there; where one is
// missing, the nearest honest substitute is taken and named beside it in DecodingParams.cpp.
#pragma once

#include <whisper.h>

#include "Engine.h"

namespace lotisk {

// whisper_full's parameters for `settings`: greedy decoding, everything not mapped at
// whisper.cpp's defaults, its printing off. `language` is the code to decode with (borrowed; it
// must outlive the params), or nullptr to let whisper.cpp detect it.
whisper_full_params decodingParams(const DecodingSettings& settings, const char* language);

}  // namespace lotisk
