// Reads an audio file into 16 kHz mono float samples, the speech engine's input: libsndfile
// decodes (WAV, FLAC, Ogg Vorbis/Opus, MP3 and the rest of what it knows), channels are mixed down
// by their mean, and libsoxr resamples. The length is that of the file within one sample.
#pragma once

#include <string>
#include <vector>

#include "sidecar/status.h"

namespace lotisk {

constexpr int kEngineSampleRate = 16000;

// The file's samples at 16 kHz, mono. Fails, naming the file and libsndfile's or libsoxr's text,
// when it is missing, unreadable or not decodable, or holds no samples at all.
sidecar::Result<std::vector<float>> decodeAudio(const std::string& path);

}  // namespace lotisk
