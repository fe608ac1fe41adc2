// The C library's functions as a test executable linked with --wrap reaches
// them (see wrap.cpp).
#pragma once

#include "i2c_dev.h"

namespace vboard {

const LibcCalls& WrappedLibc();


}  // namespace vboard
