// The unit tests' main: log lines carry the bridge's prefix, as in the program.
#include <gtest/gtest.h>

#include "sidecar/log.h"

int main(int argc, char** argv) {
  sidecar::setLogPrefix("[mervane] ");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
