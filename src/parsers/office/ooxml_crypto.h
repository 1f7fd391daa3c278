// Office packages encrypted with the spreadsheet program's built-in default
// password ("VelvetSweatshop"): a workbook made read-only this way opens in
// every spreadsheet program without asking, so it is opened here too. Any
// other password is not tried: such a file stays refused as
// password-protected.
//
// Both schemes Office writes are read: Standard encryption (AES with SHA-1,
// Office 2007) and Agile encryption (AES in CBC segments with SHA-1/256/384/512,
// Office 2010 on), each checked against its verifier before anything is
// decrypted.
#pragma once

#include <optional>
#include <string>

namespace velloran::ingestion {
class CompoundFile;
}

namespace velloran::ingestion::office {

// The built-in password, as the format's writers use it.
inline constexpr const char* kDefaultWorkbookPassword = "VelvetSweatshop";

// The package inside an encrypted compound file (its EncryptionInfo and
// EncryptedPackage streams) when `password` opens it; nullopt when it does
// not, or when the scheme is not one of the two above. OfficeExtractError
// when the streams are malformed.
std::optional<std::string> decrypt_package(const CompoundFile& file, const std::string& password);

}  // namespace velloran::ingestion::office
