#include "engine/StreamTranscription.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/AudioDecoder.h"
#include "sidecar/log.h"

namespace lotisk {

namespace {

constexpr size_t kBlockSamples = kEngineSampleRate;  // read a second at a time

// Opened with the samples of each channel, for the detector.
AudioStream openOrThrow(const std::string& path) {
  auto stream = AudioStream::open(path, true);
  if (!stream.ok()) throw EngineError(stream.message());
  return std::move(stream).value();
}

size_t readOrThrow(AudioStream& stream, std::span<float> out, std::span<float> channels) {
  auto got = stream.read(out, channels);
  if (!got.ok()) throw EngineError(got.message());
  return *got;
}

void logNonFinite(const AudioStream& stream) {
  if (stream.nonFinite() == 0) return;
  sidecar::logErr("lotisk: " + stream.path() + ": " + std::to_string(stream.nonFinite()) +
                  " non-finite samples taken as silence");
}

// Reads the stream a block at a time into `block` (the mix, and each channel's samples one after
// the other when there are more than one) until the end, or until `block` returns false; returns
// whether the end was reached.
bool readBlocks(AudioStream& stream,
                const std::function<bool(std::span<const float>, std::span<const float>)>& block) {
  std::vector<float> buffer(kBlockSamples);
  std::vector<float> channels(stream.channels() > 1 ? stream.channels() * kBlockSamples : 0);
  for (;;) {
    const size_t got = readOrThrow(stream, buffer, channels);
    if (got > 0) {
      // each channel's samples one after the other
      for (size_t c = 1; c < stream.channels() && got < kBlockSamples && !channels.empty(); ++c) {
        std::copy_n(channels.begin() + static_cast<long>(c * kBlockSamples), got,
                    channels.begin() + static_cast<long>(c * got));
      }
      const std::span<const float> all(channels);
      if (!block(std::span<const float>(buffer).first(got),
                 all.first(std::min(all.size(), stream.channels() * got)))) {
        return false;
      }
    }
    if (got < buffer.size()) return true;
  }
}

// The first `most` samples of the chunks, one after another.
std::vector<float> firstSamples(const std::vector<ChunkAudio>& chunks, size_t most) {
  std::vector<float> pcm;
  for (const ChunkAudio& c : chunks) {
    const size_t take = std::min(c.pcm.size(), most - pcm.size());
    pcm.insert(pcm.end(), c.pcm.begin(), c.pcm.begin() + static_cast<long>(take));
    if (pcm.size() == most) break;
  }
  return pcm;
}

}  // namespace

std::vector<EngineResult> transcribeFile(const std::string& path, ChunkModel& model,
                                         const std::optional<std::string>& language,
                                         SpeechDetector* detector) {
  std::vector<EngineResult> results;
  std::optional<std::string> decodeIn = language;
  // Stretches ended by a chunk to be decoded apart, waiting for the language (under
  // kDetectSamples of speech in all), and the stretch being filled.
  std::vector<SpeechStretch> ended;
  SpeechStretch stretch;
  // Once the language is known, a stretch is decoded as soon as it holds kStretchSamples: a chunk
  // and a cut's silence may have joined it.
  stretch.reserve(kStretchSamples + kMaxChunk + kCutGap);
  size_t placedTo = 0;  // file sample where the last segment placed ends
  auto decode = [&](SpeechStretch& s, bool more) {
    StretchDecoding got = model.decode(s.samples(), *decodeIn, more);
    results.push_back({*decodeIn, s.place(got.segments, placedTo)});
    s.dropFront(more ? got.decoded : s.size());
  };
  auto heldSpeech = [&] {
    size_t n = stretch.speech();
    for (const SpeechStretch& s : ended) n += s.speech();
    return n;
  };
  auto detectOnHeld = [&] {
    std::vector<float> pcm;
    auto add = [&](const SpeechStretch& s) {
      const std::vector<float> more = s.firstSpeech(kDetectSamples - pcm.size());
      pcm.insert(pcm.end(), more.begin(), more.end());
    };
    for (const SpeechStretch& s : ended) add(s);
    add(stretch);
    decodeIn = model.detect(pcm);
    for (SpeechStretch& s : ended) decode(s, false);
    ended.clear();
  };
  auto take = [&](std::vector<ChunkAudio>& ready) {
    for (const ChunkAudio& chunk : ready) {
      if (chunk.apart && !stretch.empty()) {
        if (decodeIn) {
          decode(stretch, false);
        } else {
          ended.push_back(std::move(stretch));
          stretch = SpeechStretch();
          stretch.reserve(kStretchSamples + kMaxChunk + kCutGap);
        }
      }
      stretch.append(chunk);
      if (!decodeIn && heldSpeech() >= kDetectSamples) detectOnHeld();
      if (decodeIn && stretch.size() >= kStretchSamples) decode(stretch, true);
    }
    ready.clear();
  };

  std::optional<SpeechChunker> speech;
  WindowChunker windows;
  std::vector<ChunkAudio> ready;
  AudioStream stream = openOrThrow(path);
  if (detector) speech.emplace(*detector, stream.channels());
  readBlocks(stream, [&](std::span<const float> b, std::span<const float> channels) {
    if (speech) {
      speech->push(b, channels, ready);
    } else {
      windows.push(b, ready);
    }
    take(ready);
    return true;
  });
  logNonFinite(stream);
  if (speech) {
    speech->finish(ready);
  } else {
    windows.finish(ready);
  }
  take(ready);
  if (!decodeIn && (!ended.empty() || !stretch.empty())) detectOnHeld();
  if (!stretch.empty()) decode(stretch, false);
  return results;
}

std::vector<float> languageSamples(const std::string& path, SpeechDetector& detector) {
  AudioStream stream = openOrThrow(path);
  SpeechChunker speech(detector, stream.channels());
  std::vector<ChunkAudio> chunks, ready;
  size_t speechSamples = 0;
  std::vector<float> opening;  // for a file without speech
  auto take = [&] {
    for (ChunkAudio& chunk : ready) {
      speechSamples += chunk.pcm.size();
      chunks.push_back(std::move(chunk));
    }
    ready.clear();
    return speechSamples < kDetectSamples;
  };
  const bool ended =
      readBlocks(stream, [&](std::span<const float> b, std::span<const float> channels) {
        if (opening.size() < kDetectSamples) {
          const size_t n = std::min(b.size(), kDetectSamples - opening.size());
          opening.insert(opening.end(), b.begin(), b.begin() + static_cast<long>(n));
        }
        speech.push(b, channels, ready);
        return take();
      });
  if (ended) {
    speech.finish(ready);
    take();
  }
  logNonFinite(stream);
  if (chunks.empty()) return opening;
  return firstSamples(chunks, kDetectSamples);
}

}  // namespace lotisk
