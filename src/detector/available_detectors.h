// The detectors this build has, as the engine adapter makes them.
#pragma once

#include <memory>

#include "detector/ocr_engine.h"
#include "engine/detectors.h"

namespace velloran::detector {

// Every detector that reads page text reads a page with too little text
// through `ocr`, which lives as long as the factories and their detectors.
engine::DetectorFactories available_detectors(std::shared_ptr<OcrEngine> ocr);

}  // namespace velloran::detector
