#include "FormatConverter.h"

#include <string>

namespace pendrel {

FormatConverter::FormatConverter(std::optional<AudioFormat> from)
    : target_(AudioFormat::floatPlanar(kTargetRate, 1)) {
  if (from) {
    sourceFormat_ = *from;
    converter_ = AudioConverter::make(*from, target_);
  }
}

std::vector<float> FormatConverter::monoSamples(const PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  if (!converter_ || !sourceFormat_ || !(*sourceFormat_ == format)) {
    sourceFormat_ = format;
    converter_ = AudioConverter::make(format, target_);
  }
  if (!converter_) return {};

  if (format.sampleRate == kTargetRate && format.channels == 1 &&
      format.sampleType == SampleType::float32)
    return extractMono(buffer);

  const double capacity = target_.sampleRate / format.sampleRate * buffer.frameLength() + 16;
  if (!(capacity < 4294967296.0)) return {};
  // The output buffer is kept from one conversion to the next and made anew only when a buffer
  // needs more room: the audio thread allocates nothing per buffer once it runs.
  const auto frames = static_cast<uint32_t>(capacity);
  if (!output_ || output_->frameCapacity() < frames) {
    output_ = PcmBuffer::make(target_, frames);
    if (!output_) return {};
  }

  // One buffer per conversion, and never an end of stream, so the converter keeps its resampling
  // state for the next buffer.
  bool given = false;
  std::string error;
  const auto status = converter_->convert(
      *output_, frames, error, [&](ConverterInputStatus& inputStatus) -> const PcmBuffer* {
        if (given) {
          inputStatus = ConverterInputStatus::noDataNow;
          return nullptr;
        }
        given = true;
        inputStatus = ConverterInputStatus::haveData;
        return &buffer;
      });
  if (status == ConverterOutputStatus::error) return {};
  return extractMono(*output_);
}

std::vector<float> FormatConverter::extractMono(const PcmBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  if (data == nullptr || buffer.frameLength() == 0) return {};
  const size_t n = buffer.frameLength();
  const size_t stride = buffer.stride();
  if (stride == 1) return std::vector<float>(data, data + n);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = data[i * stride];
  return out;
}

}  // namespace pendrel
