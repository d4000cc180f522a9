// Checks an upgrade package before any of it runs: its SHA-256 against the one
// the upgrade command names, and, on a device that holds an upgrade key, the
// signed manifest that says which package it is, for which software type,
// version and devices. Digests stream the file; a package is never held in
// memory.
//
// A manifest is a JSON object, signed as the exact bytes it travels in (the
// signer writes it in canonical form: keys in ascending byte order, no
// whitespace). Only bytes whose signature verifies are read as JSON at all.
//
//   "sha256"          64 hex digits, the package's digest (required)
//   "softwareType"    the type the package installs (required)
//   "version"         dotted decimal such as "2.10.3" (required)
//   "notAfter"        Unix seconds after which the manifest is refused
//   "devices"         MACs of the only devices that may install it
//   "allowDowngrade"  true: the version need not be newer than the installed one
//   "size"            the package's length in bytes
//
// Other keys are ignored; a key given twice, or a value of the wrong kind,
// makes the manifest unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vantor {

// `expectedHex` must be 64 hex digits (either case) and equal the file's SHA-256.
Result CheckPackageSha256(const std::string &file, const std::string &expectedHex);

// The file's SHA-256 as 64 lower-case hex digits.
Expected<std::string> FileSha256(const std::string &file);

struct Manifest {
    std::string sha256;  // lower case
    std::string softwareType;
    std::string version;
    std::optional<std::int64_t> notAfter;
    std::optional<std::vector<std::string>> devices;  // upper case; none: any device
    bool allowDowngrade{false};
    std::optional<std::int64_t> size;
};

// Verifies `signatureBase64` (SHA-256; RSA PKCS#1 v1.5 or ECDSA, as
// `openssl dgst -sha256 -sign` makes it) over the bytes of `text` with the key
// in the PEM file `publicKeyFile`, then reads `text` as a manifest. Every
// failure's text begins "manifest: ".
Expected<Manifest> OpenManifest(std::string_view text, const std::string &signatureBase64,
                                const std::string &publicKeyFile);

// Reads manifest text; no signature is looked at.
Expected<Manifest> ParseManifest(std::string_view text);

// A version: one or more components of 1 to 9 decimal digits, joined by dots.
bool IsVersion(std::string_view version);
// Negative, zero or positive as `a` is older than, the same as or newer than
// `b`, component by component as numbers; a missing component counts as 0
// (2.1 is 2.1.0, 2.10 is newer than 2.9). Both must be versions.
int CompareVersions(std::string_view a, std::string_view b);

// What a manifest must fit before the package is fetched.
struct ManifestTarget {
    std::string softwareType;  // the command's
    std::string macAddress;    // the device's
    // Unix seconds, only once the clock has been set from the platform: an
    // unset clock may be anywhere, so "notAfter" is not judged by it.
    std::optional<std::int64_t> now;
    // The version last installed for the type, if any was recorded.
    std::optional<std::string> installedVersion;
};

// The type, the device, "notAfter" and the version, in that order; the first
// that fails gives the error.
Result CheckManifestTarget(const Manifest &manifest, const ManifestTarget &target);

// After the download: the file must have the manifest's digest.
Result CheckManifestDigest(const std::string &file, const Manifest &manifest);

}  // namespace vantor
