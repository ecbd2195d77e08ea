/*
 * Makes, stores and reads back the node's Ed25519 key. Generation works in memory and yields the
 * PEM texts, the node ID and the 64-byte private key; creation adds the write to disk, and loading
 * turns such a file back into the same 64-byte form, which is what heartbeats sign with.
 */
#include "companion/node_key.h"

#include "base/files.h"
#include "crypto/keys.h"
#include "crypto/sha256.h"

namespace narv {

// 24 hex digits stand for the first 12 bytes of the hash, so an ID is 29 characters long.
std::string nodeIDFromPublicKey(std::string_view publicKey) {
  return "narv_" + shaHex(publicKey).substr(0, 24);
}

std::string nodeKeyPath(const std::string& home) { return joinPath(home, "node-private.pem"); }

// Setup calls this directly and stages the PEM itself, so the current key file stays until the
// server accepts the new node.
Result<NodeKey> generateNodeKey() {
  auto key = generateEd25519();
  if (!key) return key.error();
  auto publicDer = ed25519PublicDer(key->publicKey);
  if (!publicDer) return publicDer.error();
  std::string_view seed(reinterpret_cast<const char*>(key->seed.data()), key->seed.size());
  auto privateDer = ed25519PrivateDer(seed);
  if (!privateDer) return privateDer.error();
  SecretString publicPem = pemEncode("PUBLIC KEY", *publicDer);

  NodeKey out;
  out.publicKey = key->publicKey;
  out.privateKey = key->privateKey64();
  out.publicPEM.assign(publicPem.begin(), publicPem.end());
  out.nodeID = nodeIDFromPublicKey(key->publicKey);
  out.privatePEM = pemEncode("PRIVATE KEY", {privateDer->data(), privateDer->size()});
  return out;
}

Result<NodeKey> createNodeKey(const std::string& home) {
  auto key = generateNodeKey();
  if (!key) return key.error();
  if (auto r = makeDirs(home, 0700); !r) return r.error();
  std::string path = nodeKeyPath(home);
  auto written =
      replaceFile(path, path + ".tmp", {key->privatePEM.data(), key->privatePEM.size()}, 0600);
  if (!written) return written.error();
  return key;
}

Result<SecretBytes> loadNodeKey(const std::string& path) {
  auto text = readFile(path, 1 << 20);
  if (!text) return text.error();
  auto block = pemDecodeFirst(*text);
  // Wiped before the check below, so the text is also cleared when it holds no PEM block.
  wipeString(*text);
  if (!block) return Error("invalid node private key");
  auto parsed = parsePkcs8({block->bytes.data(), block->bytes.size()});
  if (!parsed) return parsed.error();
  if (!parsed->isEd25519) return Error("node key is not Ed25519");
  return parsed->ed25519.privateKey64();
}

}  // namespace narv
