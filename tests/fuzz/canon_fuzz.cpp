// libFuzzer target for canonical JSON of decoded values. Whatever JSON
// parses has canonical bytes; those bytes parse again and are their own
// canonical form, and a value taken as a record (through the codec) has the
// same bytes as the value taken as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "canon/canon.h"
#include "fuzz_target.h"
#include "json/json.h"

NARV_FUZZ_TARGET(canon) {
  namespace canon = narv::canon;
  const std::string_view input = narv::fuzz::asText(data, size);
  auto parsed = narv::json::parse(input);
  if (!parsed.ok()) return 0;

  auto bytes = canon::JSON(canon::Value::fromJson(*parsed));
  FUZZ_CHECK(bytes.ok());
  auto reparsed = narv::json::parse(*bytes);
  FUZZ_CHECK(reparsed.ok());
  auto twice = canon::JSON(canon::Value::fromJson(*reparsed));
  FUZZ_CHECK(twice.ok() && *twice == *bytes);

  auto viaRecord = canon::JSON(canon::Value::record(*parsed));
  FUZZ_CHECK(viaRecord.ok() && *viaRecord == *bytes);

  // The codec's hooks read and write the same canonical value.
  canon::Value read;
  FUZZ_CHECK(canon::readValue(*parsed, read, "fuzz").ok());
  auto viaHook = canon::JSON(read);
  FUZZ_CHECK(viaHook.ok() && *viaHook == *bytes);
  return 0;
}
