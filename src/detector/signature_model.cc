/*
 * Picks an .onnx file from a folder, loads it with OpenCV's DNN module for the CPU and puts the
 * network behind the SignatureModel interface. Loading calls the folder search itself, and both
 * turn a failure into a logged warning followed by an EngineError. One network serves every caller
 * of a loaded model; its output is handed back as plain shape and values, so no OpenCV type leaves
 * the class.
 */
#include "detector/signature_model.h"

#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "common/log.h"
#include "common/text.h"
#include "engine_types/errors.h"

namespace velloran::detector {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& event, const std::string& why) {
  log::warning(event, {{"error", why}});
  throw engine::EngineError("No signature model could be loaded: " + why);
}

// One network, used by one page at a time: the network keeps its
// intermediate results between calls, so concurrent runs take turns.
class DnnSignatureModel final : public SignatureModel {
 public:
  DnnSignatureModel(cv::dnn::Net net, std::string name) : net_(std::move(net)), name_(std::move(name)) {
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    outputs_ = net_.getUnconnectedOutLayersNames();
  }

  ModelOutput run(const std::vector<float>& input) override {
    // The caller's vector must hold 1 × 3 × 640 × 640 = 1,228,800 floats, since the Mat takes its
    // size from these dims and not from the vector.
    const int dims[] = {1, 3, kModelSide, kModelSide};
    // The input is only read: the Mat borrows it rather than copying 4.9 MB.
    const cv::Mat blob(4, dims, CV_32F, const_cast<float*>(input.data()));
    std::vector<cv::Mat> outs;
    {
      // One lock covers both calls, or another thread could replace the input before this one's
      // pass has run.
      std::lock_guard<std::mutex> lock(mu_);
      net_.setInput(blob);
      net_.forward(outs, outputs_);
    }
    ModelOutput o;
    if (outs.empty()) return o;
    // The values are copied as one flat run, so an output with gaps between its rows is cloned
    // into contiguous storage first.
    const cv::Mat first = outs.front().isContinuous() ? outs.front() : outs.front().clone();
    for (int i = 0; i < first.dims; ++i) o.shape.push_back(first.size[i]);
    const float* values = first.ptr<float>();
    o.values.assign(values, values + first.total());
    return o;
  }

  std::string name() const override { return name_; }

 private:
  cv::dnn::Net net_;
  std::string name_;
  std::vector<std::string> outputs_;
  std::mutex mu_;
};

}  // namespace

fs::path find_signature_model(const fs::path& models_dir) {
  std::error_code ec;
  std::vector<fs::path> models;
  fs::directory_iterator it(models_dir, ec);
  if (ec) refuse("signature.models_folder_unreadable", "the models folder cannot be read (" + ec.message() + ")");
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) refuse("signature.models_folder_unreadable", "the models folder cannot be read (" + ec.message() + ")");
    if (it->path().extension() == ".onnx") models.push_back(it->path());
  }
  if (models.empty()) refuse("signature.model_missing", "no .onnx model in the models folder");
  if (models.size() > 1) {
    log::warning("signature.several_models",
                 {{"using", models.front().filename().string()}, {"models", static_cast<int64_t>(models.size())}});
  }
  // The standard leaves directory order unspecified, so among several models the choice may differ
  // between machines; the warning names the one taken.
  return models.front();
}

std::shared_ptr<SignatureModel> load_signature_model(const fs::path& models_dir) {
  const fs::path file = find_signature_model(models_dir);
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(file.string());
  } catch (const cv::Exception& e) {
    refuse("signature.model_unloadable", file.filename().string() + " could not be loaded (" + e.msg + ")");
  }
  if (net.empty()) refuse("signature.model_unloadable", file.filename().string() + " holds no network");
  auto model = std::make_shared<DnnSignatureModel>(std::move(net), file.filename().string());
  log::info("signature.model_loaded", {{"model", file.filename().string()}, {"runtime", "OpenCV DNN, CPU"}});
  return model;
}

}  // namespace velloran::detector
