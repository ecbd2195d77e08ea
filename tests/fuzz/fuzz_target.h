// One fuzz target per *_fuzz.cpp. Built for libFuzzer (clang, NARV_FUZZ), a
// target is that program's LLVMFuzzerTestOneInput. Built into the unit tests
// (NARV_FUZZ_REPLAY), it is a named function in a table instead, so that the
// unit tests can feed it the committed corpus of tests/fuzz/corpus/<name>/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace narv::fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

// Every target linked into the program, by name.
inline std::map<std::string, TargetFunction>& targets() {
  static std::map<std::string, TargetFunction> table;
  return table;
}

struct Registration {
  Registration(const char* name, TargetFunction f) { targets()[name] = f; }
};

// A property the target asserts failed: the input is a finding.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace narv::fuzz

#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) ::narv::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

#ifdef NARV_FUZZ_REPLAY
#define NARV_FUZZ_TARGET(name)                                                                 \
  static int narvFuzz_##name(const std::uint8_t* data, std::size_t size);                      \
  static const ::narv::fuzz::Registration narvFuzzRegistration_##name{#name, narvFuzz_##name}; \
  static int narvFuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define NARV_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
