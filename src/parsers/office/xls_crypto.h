// Excel 97-2003 workbooks encrypted with RC4 (the FILEPASS record: the
// original RC4 scheme or RC4 through CryptoAPI). Opened only with the
// built-in default password a workbook made read-only carries; any other
// password leaves the workbook refused as password-protected.
#pragma once

#include <string>

namespace velloran::ingestion::office {

// Decrypts the workbook stream in place when its FILEPASS record says RC4
// and `password` passes its verifier: true. False, with the stream
// untouched, for another password, another scheme (XOR obfuscation) or a
// stream without FILEPASS.
bool decrypt_biff8(std::string& stream, const std::string& password);

}  // namespace velloran::ingestion::office
