// The signature model, run on the CPU by OpenCV's DNN module, and where it
// is found: the models folder holds it as a file with the extension
// ".onnx" (the first the folder listing yields, when there are several).
#pragma once

#include <filesystem>
#include <memory>

#include "detector/signature_engine.h"

namespace velloran::detector {

// The model file in `models_dir`. Throws EngineError ("No signature model
// could be loaded: …") when the folder cannot be read or holds none; the
// cause is logged first.
std::filesystem::path find_signature_model(const std::filesystem::path& models_dir);

// The model of `models_dir`, loaded. Throws EngineError as above, also
// when the file is not a model the runtime can load.
std::shared_ptr<SignatureModel> load_signature_model(const std::filesystem::path& models_dir);

}  // namespace velloran::detector
