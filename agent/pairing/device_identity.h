// The cryptographic pieces of the Mac's identity: a random UUID, a P-256 key
// in PKCS#8 DER and the self-signed certificate over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace vt::identity {

using Bytes = std::vector<uint8_t>;

// A random UUID version 4, lower-case hyphenated.
std::string new_uuid_v4();

// A fresh ECDSA P-256 key as PKCS#8 DER.
Result<Bytes> generate_p256_pkcs8();

// Checks that `pkcs8` holds an EC P-256 private key; the error carries the
// decoder's reason.
Status check_p256_pkcs8(const Bytes& pkcs8);

// The same check for the key read back from the keychain: the error reads
// "decode stored P-256 PKCS8: <reason>" in one message, so a log line that
// shows only the message still says why.
Status check_stored_p256_pkcs8(const Bytes& pkcs8);

// Self-signed with the key (ECDSA P-256 with SHA-256): subject and issuer
// CN = `name`, O = "VellumTide"; subject alternative name DNS:`name`; valid
// from 1975-01-01 00:00:00 UTC to 4096-01-01 00:00:00 UTC. `name` must be
// ASCII.
Result<Bytes> build_self_signed_cert(const Bytes& pkcs8, const std::string& name);

// True when the certificate parses and its public key is the key's.
bool cert_matches_key(const Bytes& cert_der, const Bytes& pkcs8);

}  // namespace vt::identity
