// The exception family shared by every layer.
//
// `Error` is the general kind. `ValueError` means "no such record" or "bad
// value" and is answered 404. `Refusal` is a refusal about state the operator
// can change; it derives from `Error` and never from `ValueError`, so a refusal
// is never answered as "not found". Each named refusal carries the detail
// object it is answered with. The mapping to HTTP lives in one place, the API
// layer's error mapper; nothing here knows about HTTP.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

namespace velloran {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public Error {
 public:
  using Error::Error;
};

// Base of the named refusals. detail() is the `detail` of the answer: the
// message text for the two creation refusals, an object for the others.
class Refusal : public Error {
 public:
  using Error::Error;
  virtual Json detail() const { return Json(what()); }
};

// A Matter cannot be created from what was given (answered 400).
class MatterNotCreatableError : public Refusal {
 public:
  using Refusal::Refusal;
};

// The Matter is busy with other work (answered 409 with the message).
class MatterBusyError : public Refusal {
 public:
  using Refusal::Refusal;
};

class ExclusionRefusedError : public Refusal {
 public:
  ExclusionRefusedError(std::string refusal, const std::string& message, std::vector<int> page_numbers = {});
  Json detail() const override;
  const std::string& refusal() const { return refusal_; }
  const std::vector<int>& page_numbers() const { return page_numbers_; }

 private:
  std::string refusal_;
  std::vector<int> page_numbers_;
};

class SourceMissingError : public Refusal {
 public:
  SourceMissingError(std::string reason, const std::string& message, std::string filename);
  Json detail() const override;
  const std::string& reason() const { return reason_; }
  const std::string& filename() const { return filename_; }

 private:
  std::string reason_;
  std::string filename_;
};

class PagesNotViewedError : public Refusal {
 public:
  PagesNotViewedError(const std::string& message, std::vector<int> page_numbers);
  Json detail() const override;
  const std::vector<int>& page_numbers() const { return page_numbers_; }

 private:
  std::vector<int> page_numbers_;
};

class OriginLockedError : public Refusal {
 public:
  OriginLockedError(const std::string& message, std::string origin_string);
  Json detail() const override;
  const std::string& origin_string() const { return origin_string_; }

 private:
  std::string origin_string_;
};

class GroupEndedError : public Refusal {
 public:
  using Refusal::Refusal;
  Json detail() const override;
};

class FollowerGroundsError : public Refusal {
 public:
  using Refusal::Refusal;
  Json detail() const override;
};

class DocumentExcludedError : public Refusal {
 public:
  DocumentExcludedError(const std::string& message, std::string document_id);
  Json detail() const override;
  const std::string& document_id() const { return document_id_; }

 private:
  std::string document_id_;
};

class GroundsContradictError : public Refusal {
 public:
  GroundsContradictError(const std::string& message, std::vector<std::string> tags);
  Json detail() const override;
  const std::vector<std::string>& tags() const { return tags_; }

 private:
  std::vector<std::string> tags_;
};

class KeptOriginOnPageError : public Refusal {
 public:
  KeptOriginOnPageError(const std::string& message, std::vector<int> page_numbers,
                        std::vector<std::string> origin_strings);
  Json detail() const override;
  const std::vector<int>& page_numbers() const { return page_numbers_; }
  const std::vector<std::string>& origin_strings() const { return origin_strings_; }

 private:
  std::vector<int> page_numbers_;
  std::vector<std::string> origin_strings_;
};

// The demangled dynamic type name of an exception ("velloran::ValueError"),
// for logs and crash reports.
std::string exception_type_name(const std::exception& e);

}  // namespace velloran
