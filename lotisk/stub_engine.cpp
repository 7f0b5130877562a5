// Stands in for the speech engine in builds without one: every pipeline creation fails.
#include "engine_factory.h"

namespace lotisk {

namespace {

class StubEngine : public Engine {
 public:
  std::shared_ptr<Pipeline> createPipeline(const PipelineConfig& config) override {
    throw EngineError("cannot load model " + config.variant +
                      ": this build of lotisk has no speech engine");
  }
};

}  // namespace

std::unique_ptr<Engine> makeEngine() {
  return std::make_unique<StubEngine>();
}

}  // namespace lotisk
