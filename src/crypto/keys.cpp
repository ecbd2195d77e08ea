/*
 * Moves Ed25519 keys between raw bytes, DER and PEM text, and signs with them. OpenSSL key objects
 * live only inside a call; callers hold raw seeds, public keys or encoded text. Work that starts
 * from a seed goes through pkeyFromSeed, and each function that returns a key pair reads it out
 * with keyFromPkey, so the length checks sit in these two. PEM and DER are separate steps: a
 * stored key is read with pemDecodeFirst and its bytes then go to parsePkcs8.
 */
#include "crypto/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/base64.h"

namespace narv {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The message of OpenSSL's latest error, drained from its queue.
Error opensslError(const std::string& what) {
  // Takes one entry off the thread's error queue; the rest is cleared below so that a later
  // failure is not explained by a stale entry. With an empty queue the message is just `what`.
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r != nullptr ? r : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return Error(reason.empty() ? what : what + ": " + reason);
}

Result<Ed25519Key> keyFromPkey(EVP_PKEY* pkey) {
  Ed25519Key key;
  key.seed.resize(32);
  key.publicKey.resize(32);
  // In and out: the buffer's capacity going in, the length written coming out. It is set again
  // before the second call for that reason.
  std::size_t n = 32;
  if (EVP_PKEY_get_raw_private_key(pkey, key.seed.data(), &n) != 1 || n != 32) {
    return opensslError("ed25519 private key");
  }
  n = 32;
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(key.publicKey.data()),
                                  &n) != 1 ||
      n != 32) {
    return opensslError("ed25519 public key");
  }
  return key;
}

Result<Pkey> pkeyFromSeed(std::string_view seed) {
  // Checked here because the callers pass seeds on unchecked, and so that a wrong length gets its
  // own message.
  if (seed.size() != 32) return Error("ed25519: bad seed length");
  Pkey pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!pkey) return opensslError("ed25519 key");
  return pkey;
}

}  // namespace

SecretBytes Ed25519Key::privateKey64() const {
  // The seed must come first: ed25519Sign takes bytes 0 to 31 of this form as the seed.
  SecretBytes out(seed.begin(), seed.end());
  out.insert(out.end(), publicKey.begin(), publicKey.end());
  return out;
}

Result<Ed25519Key> generateEd25519() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  // Must start as null, which makes the key generation allocate the key; ownership passes to
  // `pkey` below.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return opensslError("ed25519 key generation");
  }
  Pkey pkey(raw);
  return keyFromPkey(pkey.get());
}

Result<Ed25519Key> ed25519FromSeed(std::string_view seed) {
  auto pkey = pkeyFromSeed(seed);
  if (!pkey) return pkey.error();
  return keyFromPkey(pkey->get());
}

Result<std::string> ed25519PublicDer(std::string_view publicKey) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(publicKey.data()),
                                        publicKey.size()));
  if (!pkey) return opensslError("ed25519 public key");
  // The first call, with a null target, only measures. The second writes and moves the pointer it
  // is given past the end, so it gets the copy `p` and must report the same length.
  int len = i2d_PUBKEY(pkey.get(), nullptr);
  if (len <= 0) return opensslError("encode public key");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(pkey.get(), &p) != len) return opensslError("encode public key");
  return der;
}

Result<SecretString> ed25519PrivateDer(std::string_view seed) {
  auto pkey = pkeyFromSeed(seed);
  if (!pkey) return pkey.error();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> p8(EVP_PKEY2PKCS8(pkey->get()));
  if (!p8) return opensslError("encode private key");
  // Measured and then written, as in ed25519PublicDer, but into a SecretString because the
  // encoding contains the seed.
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) return opensslError("encode private key");
  SecretString der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != len) return opensslError("encode private key");
  return der;
}

Result<std::string> ed25519Sign(std::string_view privateKey64, std::string_view message) {
  if (privateKey64.size() != 64) return Error("ed25519: bad private key length");
  // Only the seed half is used; OpenSSL derives the public key from it again, and the last 32
  // bytes are not compared with the result.
  auto pkey = pkeyFromSeed(privateKey64.substr(0, 32));
  if (!pkey) return pkey.error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 hashes internally. It also needs the whole
  // message at once, hence the one-shot EVP_DigestSign below.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1) {
    return opensslError("ed25519 sign");
  }
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return opensslError("ed25519 sign");
  }
  return sig;
}

SecretString pemEncode(std::string_view type, std::string_view der) {
  std::string b64 = base64::encode(der);
  SecretString out;
  out.append("-----BEGIN ").append(type).append("-----\n");
  // The last line may be shorter, as append stops at the end of the string. A 48-byte DER gives
  // exactly one line of 64 characters, a 44-byte one a line of 60.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  // The Base64 text of a private key is as secret as the key, and a plain std::string does not
  // wipe itself.
  wipeString(b64);
  return out;
}

// Tries each begin marker in turn. `pos` moves past the marker before any check, so every
// `continue` resumes the search behind it and the loop ends. A malformed block therefore does not
// hide a good one after it.
std::optional<PemBlock> pemDecodeFirst(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  while (true) {
    std::size_t start = text.find(kBegin, pos);
    if (start == std::string_view::npos) return std::nullopt;
    // The begin line must start a line.
    pos = start + kBegin.size();
    if (start != 0 && text[start - 1] != '\n') continue;
    std::size_t eol = text.find('\n', pos);
    // Without a line feed after this marker no later begin line can be complete either, so the
    // search ends.
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) {
      continue;
    }
    std::string type(line.substr(0, line.size() - kDashes.size()));
    std::string endLine = "-----END " + type + "-----";
    // The label must be the same on both lines. The search starts after the begin line, so `end -
    // 1` below is at least `eol` and an empty body passes the line-start check.
    std::size_t end = text.find(endLine, eol + 1);
    if (end == std::string_view::npos) continue;
    if (text[end - 1] != '\n') continue;
    // Headers ("Key: value" lines) are not used by this program's keys; a
    // block with them is skipped like any other malformed block.
    std::string_view body = text.substr(eol + 1, end - eol - 1);
    if (body.find(':') != std::string_view::npos) continue;
    SecretString compact;
    for (char c : body) {
      // Spaces and tabs have to go because base64::decode skips only line breaks.
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
    }
    auto bytes = base64::decode({compact.data(), compact.size()});
    if (!bytes) continue;
    PemBlock block{std::move(type), SecretString(bytes->begin(), bytes->end())};
    // The decoded bytes were copied into the block, so this plain string still holds the key and
    // is wiped before it is released.
    wipeString(*bytes);
    return block;
  }
}

Result<ParsedPrivateKey> parsePkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // The parser moves `p` past what it read; if that is not the exact end of the input, bytes
  // follow the key and the input is refused.
  if (!p8 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return Error("x509: failed to parse private key (not a PKCS#8 key)");
  }
  Pkey pkey(EVP_PKCS82PKEY(p8.get()));
  if (!pkey) return opensslError("x509: failed to parse private key");
  ParsedPrivateKey out;
  // A well-formed key of another type is a success with isEd25519 false and empty key fields, so
  // callers must test the flag before using the pair.
  if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return out;
  auto key = keyFromPkey(pkey.get());
  if (!key) return key.error();
  out.isEd25519 = true;
  out.ed25519 = std::move(*key);
  return out;
}

}  // namespace narv
