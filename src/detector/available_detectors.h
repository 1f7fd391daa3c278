// The detectors this build has, as the engine adapter makes them.
#pragma once

#include "engine/detectors.h"

namespace velloran::detector {

engine::DetectorFactories available_detectors();

}  // namespace velloran::detector
