// libFuzzer target for Base64: any bytes encode to text that decodes back to
// them; any text either decodes to bytes whose encoding decodes the same, or
// fails naming an offset inside the text (or its end).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "fuzz_target.h"

NARV_FUZZ_TARGET(base64) {
  const std::string_view input = narv::fuzz::asText(data, size);

  const std::string encoded = narv::base64::encode(input);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  auto back = narv::base64::decode(encoded);
  FUZZ_CHECK(back.ok() && *back == input);

  auto decoded = narv::base64::decode(input);
  if (decoded.ok()) {
    std::string stripped;
    for (char c : input) {
      if (c != '\r' && c != '\n') stripped += c;
    }
    FUZZ_CHECK(decoded->size() == stripped.size() / 4 * 3 - (stripped.ends_with("==")  ? 2
                                                             : stripped.ends_with("=") ? 1
                                                                                       : 0));
    auto again = narv::base64::decode(narv::base64::encode(*decoded));
    FUZZ_CHECK(again.ok() && *again == *decoded);
  } else {
    const std::string& m = decoded.error().message();
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    FUZZ_CHECK(m.starts_with(kPrefix));
    const std::string offset = m.substr(kPrefix.size());
    FUZZ_CHECK(!offset.empty() && offset.size() <= 20 &&
               offset.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(std::stoull(offset) <= size);
  }
  return 0;
}
