/*
 * Derives keys with scrypt: PBKDF2 expands password and salt into p blocks, ROMix mixes them one
 * after another, and a second PBKDF2 pass, salted with the mixed blocks, yields the key. A caller
 * first waits for a process-wide slot, and the parameters are checked only once it has one. Sizes
 * are then worked out and bounded before the work table is allocated. Bad parameters, refused
 * sizes and failed HMAC calls come back as an Error.
 */
#include "scryptlite/scryptlite.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/memory.h"
#include "scryptlite/scrypt_internal.h"

namespace narv::scryptlite {

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// ------------------------------------------------------------ page memory

using platform::pagesAllocate;
using platform::pagesFree;
using platform::physicalMemory;

// Page memory that is wiped and returned when the owner goes away.
class WorkMemory {
 public:
  // Takes ownership of p; bytes must be the size it was allocated with, since the destructor
  // passes both to pagesFree.
  WorkMemory(void* p, std::size_t bytes) : p_(static_cast<std::uint8_t*>(p)), bytes_(bytes) {}
  ~WorkMemory() {
    // Wiping has to come first, as the pages may not be touched once freed; they hold data derived
    // from the password.
    wipeMemory(p_, bytes_);
    pagesFree(p_, bytes_);
  }
  // A copy would free the same pages twice.
  WorkMemory(const WorkMemory&) = delete;
  WorkMemory& operator=(const WorkMemory&) = delete;
  std::uint8_t* data() const { return p_; }

 private:
  std::uint8_t* p_;
  std::size_t bytes_;
};

Error cannotAllocate(std::uint64_t bytes) {
  return Error("scrypt: cannot allocate " + std::to_string(bytes) + " bytes");
}

// ------------------------------------------------------------ PBKDF2

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

constexpr std::size_t kHashLen = 32;

}  // namespace

namespace internal {

Result<SecretBytes> pbkdf2SHA256(std::span<const std::uint8_t> password,
                                 std::span<const std::uint8_t> salt, std::uint64_t iterations,
                                 std::size_t outLen) {
  if (iterations == 0) return Error("pbkdf2: the iteration count must be at least 1");
  // The block index is 32 bits wide and starts at 1, so there are at most 2^32 - 1 blocks; one
  // more would wrap the index to 0.
  if (std::uint64_t{outLen} > std::uint64_t{0xffffffff} * kHashLen) {
    return Error("pbkdf2: derived key too long");
  }
  SecretBytes out;
  try {
    out.resize(outLen);
  } catch (const std::exception&) {
    return Error("pbkdf2: cannot allocate " + std::to_string(outLen) + " bytes");
  }
  const Error failed("pbkdf2: HMAC-SHA256 failed");

  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return failed;
  // OpenSSL takes a non-const char pointer here, hence the array; length 0 makes it measure the
  // string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key still needs a pointer: a null one means "no key".
  static const std::uint8_t kEmpty = 0;
  MacCtx keyed(EVP_MAC_CTX_new(mac.get()));
  if (!keyed || !EVP_MAC_init(keyed.get(), password.empty() ? &kEmpty : password.data(),
                              password.size(), params)) {
    return failed;
  }
  // HMAC state after the salt, the common prefix of every block's first
  // HMAC; then one context reused for the further iterations.
  MacCtx salted(EVP_MAC_CTX_dup(keyed.get()));
  // This context never takes in the salt: later iterations hash only the previous 32-byte result.
  MacCtx again(EVP_MAC_CTX_dup(keyed.get()));
  if (!salted || !again || !EVP_MAC_update(salted.get(), salt.data(), salt.size())) return failed;

  std::uint8_t u[kHashLen], t[kHashLen];
  bool ok = true;
  std::size_t done = 0;
  // One round per 32-byte block: outLen 70 takes three rounds that copy 32, 32 and 6 bytes. An
  // outLen of 0 runs none and returns an empty result.
  for (std::uint32_t index = 1; ok && done < outLen; ++index) {
    const std::uint8_t be[4] = {
        static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
        static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    // Each block works on a copy, so the salt is hashed once however many blocks follow.
    MacCtx first(EVP_MAC_CTX_dup(salted.get()));
    std::size_t len = 0;
    ok = first && EVP_MAC_update(first.get(), be, sizeof be) &&
         EVP_MAC_final(first.get(), u, &len, sizeof u) && len == kHashLen;
    std::memcpy(t, u, sizeof t);
    // t is the XOR of all the u values. The first is already in it, so the count starts at 1, and
    // with one iteration, as key() asks for, the loop does not run.
    for (std::uint64_t it = 1; ok && it < iterations; ++it) {
      // Initialising without a key starts a new message under the same key.
      ok = EVP_MAC_init(again.get(), nullptr, 0, nullptr) &&
           EVP_MAC_update(again.get(), u, sizeof u) &&
           EVP_MAC_final(again.get(), u, &len, sizeof u) && len == kHashLen;
      for (std::size_t k = 0; k < kHashLen; ++k) t[k] ^= u[k];
    }
    const std::size_t n = std::min(kHashLen, outLen - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  // Wiped before ok is tested, so that the failure path clears them too.
  wipeMemory(u, sizeof u);
  wipeMemory(t, sizeof t);
  if (!ok) return failed;
  return out;
}

Result<SecretBytes> key(std::string_view password, std::string_view salt, std::int64_t N,
                        std::int64_t r, std::int64_t p, std::int64_t keyLen, Engine engine) {
  // A power of two shares no bit with its predecessor: 16 & 15 is 0, but 12 & 11 is 8. ROMix
  // relies on this when it masks with N - 1 to pick a table entry.
  if (N < 2 || (N & (N - 1)) != 0) return Error("scrypt N must be >1 and a power of two");
  if (r <= 0 || p <= 0 || keyLen <= 0) return Error("invalid scrypt parameters");

  // Sizes: a block is 128*r bytes; V holds N blocks, XY two, B p of them.
  const auto ur = static_cast<std::uint64_t>(r);
  const auto uN = static_cast<std::uint64_t>(N);
  const auto up = static_cast<std::uint64_t>(p);
  const auto uKeyLen = static_cast<std::uint64_t>(keyLen);
  // The limits are tested by division, because the product itself could wrap.
  if (ur > kSizeMax / 128) return Error("scrypt: cannot allocate 128*r bytes: r is too large");
  const std::size_t blockBytes = static_cast<std::size_t>(ur) * 128;
  if (uN > kSizeMax / blockBytes) {
    return Error("scrypt: cannot allocate 128*r*N bytes: N and r are too large");
  }
  // With N = 16384 and r = 8 a block is 1024 bytes, so V takes 16 MiB and XY another 2048 bytes.
  const std::size_t vBytes = blockBytes * static_cast<std::size_t>(uN);
  if (up > kSizeMax / blockBytes) {
    return Error("scrypt: cannot allocate p*128*r bytes: p and r are too large");
  }
  const std::size_t bBytes = blockBytes * static_cast<std::size_t>(up);
  if (uKeyLen > kSizeMax) return Error("scrypt: cannot allocate keyLen bytes: too large");
  const std::size_t outBytes = static_cast<std::size_t>(uKeyLen);
  const std::size_t xyBytes = 2 * blockBytes;  // no overflow: N >= 2, so vBytes >= xyBytes
  if (vBytes > kSizeMax - xyBytes) return cannotAllocate(std::uint64_t{vBytes} + xyBytes);
  const std::size_t workBytes = vBytes + xyBytes;

  // With overcommit a too-large mapping can succeed and then get the process
  // killed while it is filled, so anything beyond physical memory is refused.
  std::uint64_t total = workBytes;
  for (const std::uint64_t part : {std::uint64_t{bBytes}, std::uint64_t{outBytes}}) {
    if (total > std::numeric_limits<std::uint64_t>::max() - part) {
      return Error("scrypt: cannot allocate 2^64 bytes or more");
    }
    total += part;
  }
  const std::uint64_t physical = physicalMemory();
  // A physical size of 0 skips this test.
  if (physical != 0 && total > physical) {
    return Error("scrypt: cannot allocate " + std::to_string(total) +
                 " bytes: more than the physical memory (" + std::to_string(physical) + " bytes)");
  }

  void* pages = pagesAllocate(workBytes);
  if (pages == nullptr) return cannotAllocate(workBytes);
  WorkMemory work(pages, workBytes);

  auto B = pbkdf2SHA256(bytesOf(password), bytesOf(salt), 1, bBytes);
  if (!B) return wrap("scrypt", B.error());
  for (std::uint64_t i = 0; i < up; ++i) {
    // The blocks share one V and XY, so a larger p costs time and a longer B but no bigger table.
    // XY begins right after V; vBytes is a multiple of 128, so it keeps the 16-byte alignment
    // romix needs.
    romix(B->data() + i * blockBytes, uN, static_cast<std::size_t>(ur), work.data(),
          work.data() + vBytes, engine);
  }
  auto out = pbkdf2SHA256(bytesOf(password), *B, 1, outBytes);
  if (!out) return wrap("scrypt", out.error());
  return out;
}

}  // namespace internal

namespace {

// Derivations running in the process, at most one per processor: each keeps
// a processor busy and holds its work table, so more at once would only make
// every one of them slower and the process bigger.
class DerivationSlots {
 public:
  // Blocks until a slot is free; each call must be paired with one release().
  void acquire() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [this] { return running_ < limit_; });
    ++running_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    // One slot was freed, so one waiter is woken, after the lock is dropped so that it need not
    // wait for the mutex.
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  unsigned running_ = 0;
  // hardware_concurrency() may return 0 when the number is unknown; a limit of 0 would leave
  // acquire() waiting forever.
  const unsigned limit_ = std::max(1u, std::thread::hardware_concurrency());
};

DerivationSlots& derivationSlots() {
  static DerivationSlots slots;
  return slots;
}

}  // namespace

Result<SecretBytes> Key(std::string_view password, std::string_view salt, std::int64_t N,
                        std::int64_t r, std::int64_t p, std::int64_t keyLen) {
  auto& slots = derivationSlots();
  slots.acquire();
  // Gives the slot back on every way out, exceptions included. It is created after acquire() so
  // that it releases only a slot that was taken.
  struct Release {
    DerivationSlots& slots;
    ~Release() { slots.release(); }
  } release{slots};
  return internal::key(password, salt, N, r, p, keyLen, internal::Engine::Auto);
}

}  // namespace narv::scryptlite
