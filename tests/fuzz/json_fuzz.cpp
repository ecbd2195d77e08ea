// libFuzzer target for the JSON codec: parsing arbitrary bytes must never
// crash, and whatever parses must survive being written back and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.h"

#include "json/json.h"

namespace json = narv::json;

NARV_FUZZ_TARGET(json) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto first = json::parseFirst(input);
  auto whole = json::parse(input);
  // A complete document is also a valid first value, the same one.
  if (whole.ok() && !first.ok()) std::abort();
  if (!whole.ok()) return 0;

  std::string compact;
  json::Writer writer(compact);
  writer.value(*whole);
  if (writer.error()) std::abort();  // parsed values hold no floats

  auto again = json::parse(compact);
  if (!again.ok()) std::abort();
  // Writing is deterministic, and a written document reads back as itself.
  std::string twice;
  json::Writer second(twice);
  second.value(*again);
  if (twice != compact) std::abort();

  std::string indented;
  json::Writer pretty(indented, json::Style::Indented);
  pretty.value(*whole);
  auto fromIndented = json::parse(indented);
  if (!fromIndented.ok()) std::abort();
  return 0;
}
