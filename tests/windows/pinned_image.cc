// A DLL for platform_test.cc (built beside it by tests/packaging/wine.sh):
// it pins itself through the platform layer linked into it, as the module
// does at its first load.
#include "common/platform/platform.h"

extern "C" __declspec(dllexport) int pin_this_image() {
  return bzdelta::platform::pin_own_image().ok() ? 1 : 0;
}
