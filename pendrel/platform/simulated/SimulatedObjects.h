// Builders for the simulated audio layer's objects in tests: proc([](auto& p) { p.pid = 7; }).
#pragma once

#include "platform/simulated/SimulatedAudioHal.h"

namespace pendrel {

template <class F>
SimulatedAudioHal::Process proc(F f) {
  SimulatedAudioHal::Process p;
  f(p);
  return p;
}

template <class F>
SimulatedAudioHal::Device dev(F f) {
  SimulatedAudioHal::Device d;
  f(d);
  return d;
}

}  // namespace pendrel
