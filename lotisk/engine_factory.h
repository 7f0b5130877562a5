// The engine a program runs with, chosen when it is linked: `lotisk` links the real speech engine,
// the test build `lotisk_fake` a scripted fake. Called once, at start-up, on the main thread.
#pragma once

#include <memory>

#include "Engine.h"

namespace lotisk {

std::unique_ptr<Engine> makeEngine();

}  // namespace lotisk
