// `lotisk` runs on the whisper.cpp engine.
#include "engine/WhisperEngine.h"
#include "engine_factory.h"

namespace lotisk {

std::unique_ptr<Engine> makeEngine() {
  return std::make_unique<WhisperEngine>();
}

}  // namespace lotisk
