// The Office text extractor: an Office document's content, whatever its
// family — Office Open XML packages (docx, xlsx, pptx) or the older binary
// compound files (doc, xls, ppt). The file's bytes decide how it is read,
// not its name: a .doc that is really a package or RTF is still read.
#pragma once

#include <string>

#include "parsers/office/office_content.h"

namespace velloran::ingestion::office {

// `format` is what the caller believes the file is (docx, xlsx, pptx, doc,
// xls, ppt); `name` is used in messages only. OfficeExtractError naming the
// extractor, the file and the cause when the document cannot be read.
Content extract_office_content(const std::string& bytes, const std::string& format, const std::string& name);

class ZipPackage;

// The content of an Office Open XML package already opened (the same errors).
Content extract_package_content(const ZipPackage& package, const std::string& format, const std::string& name);

// The content written in `mode`.
std::string extract_office_text(const std::string& bytes, const std::string& format, const std::string& name,
                                ExtractMode mode);

}  // namespace velloran::ingestion::office
