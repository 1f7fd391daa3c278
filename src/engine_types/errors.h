// The engine's exception family. Failures of detection, rendering,
// redaction and validation leave the engine only as one of these, never as a
// library's own exception. An optional cause keeps the underlying error.
#pragma once

#include <exception>
#include <string>

#include "common/errors.h"

namespace velloran::engine {

class EngineError : public Error {
 public:
  explicit EngineError(const std::string& message, std::exception_ptr cause = nullptr)
      : Error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

class DetectionError : public EngineError {
 public:
  using EngineError::EngineError;
};

class RedactionError : public EngineError {
 public:
  using EngineError::EngineError;
};

class RenderError : public EngineError {
 public:
  using EngineError::EngineError;
};

class ValidationError : public EngineError {
 public:
  using EngineError::EngineError;
};

}  // namespace velloran::engine
