#pragma once
// Names are lower-cased by the base layer's locale-free Unicode mapping.
#include "varn_base/lower.hpp"

namespace varn_revision::util {
using varn_base::append_lower;
using varn_base::to_lower;
}  // namespace varn_revision::util
