// Checks a downloaded package before any of it runs: its SHA-256 against the one
// the upgrade command names, and a signature over it against the device's
// public key. Both stream the file; a package is never held in memory.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace vantor {

// `expectedHex` must be 64 hex digits (either case) and equal the file's SHA-256.
Result CheckPackageSha256(const std::string &file, const std::string &expectedHex);

// `signatureBase64` must be a valid signature (SHA-256 digest; RSA PKCS#1 v1.5 or
// ECDSA) of the file's bytes by the key in the PEM file `publicKeyFile`.
Result CheckPackageSignature(const std::string &file, const std::string &signatureBase64,
                             const std::string &publicKeyFile);

}  // namespace vantor
