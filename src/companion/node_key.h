// The node's own Ed25519 identity: key file, public PEM text and node ID.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace narv {

struct NodeKey {
  std::string publicKey;    // 32 bytes
  SecretBytes privateKey;   // 64-byte form: seed followed by the public key
  std::string publicPEM;    // "PUBLIC KEY" block around the SubjectPublicKeyInfo DER
  std::string nodeID;       // "narv_" + 24 hex digits
  SecretString privatePEM;  // the key file's content
};

// "narv_" followed by the first 24 hex digits of SHA-256(public key).
std::string nodeIDFromPublicKey(std::string_view publicKey);

// The node key file's path under `home`.
std::string nodeKeyPath(const std::string& home);

// Creates a new key pair in memory; nothing is written.
Result<NodeKey> generateNodeKey();

// Creates a new key pair and writes its private key to <home>/node-private.pem
// (mode 0600; the home directory is created with mode 0700 when missing). The
// file is replaced durably: on failure any earlier key file is left intact.
Result<NodeKey> createNodeKey(const std::string& home);

// Reads a node key file: the first PEM block must hold a PKCS#8 Ed25519 key.
Result<SecretBytes> loadNodeKey(const std::string& path);

}  // namespace narv
