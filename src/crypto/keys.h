// Ed25519 keys on OpenSSL: generation, the PKIX and PKCS#8 DER forms, PEM
// text, and parsing of a PKCS#8 private key of any type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace narv {

struct Ed25519Key {
  std::string publicKey;  // 32 bytes
  SecretBytes seed;       // 32 bytes
  // The 64-byte form: seed followed by the public key.
  SecretBytes privateKey64() const;
};

// A new key pair from the system's secure random source.
Result<Ed25519Key> generateEd25519();
// The key pair of a 32-byte seed.
Result<Ed25519Key> ed25519FromSeed(std::string_view seed);

// SubjectPublicKeyInfo DER of a raw 32-byte public key (44 bytes).
Result<std::string> ed25519PublicDer(std::string_view publicKey);
// PKCS#8 DER of a 32-byte seed (48 bytes). Secret.
Result<SecretString> ed25519PrivateDer(std::string_view seed);

// Signs `message` (pure Ed25519) with a 64-byte private key.
Result<std::string> ed25519Sign(std::string_view privateKey64, std::string_view message);

// A PEM block: the type label and the decoded content.
struct PemBlock {
  std::string type;
  SecretString bytes;
};

// RFC 7468 text: begin line, Base64 in lines of 64 characters, end line, each
// ending with a line feed.
SecretString pemEncode(std::string_view type, std::string_view der);
// The first well-formed PEM block of `text`; text before it is skipped.
std::optional<PemBlock> pemDecodeFirst(std::string_view text);

// A parsed PKCS#8 private key: whether it is Ed25519 and, if so, the key pair.
struct ParsedPrivateKey {
  bool isEd25519 = false;
  Ed25519Key ed25519;
};
// Parses PKCS#8 DER. Fails with the parser's message for anything else.
Result<ParsedPrivateKey> parsePkcs8(std::string_view der);

}  // namespace narv
