// Command-line flags of one command.
//
// A FlagSet holds named string and signed 64-bit integer flags, parses an
// argument list against them and renders the usage listing. Parsing goes
// argument by argument and stops at the first one that is not a flag (a lone
// "-" included) or right after "--". One or two leading dashes mean the same.
// A flag takes its value from "-name=value" or else from the next argument,
// whatever that looks like. Integers take their base from a prefix (0x, 0o,
// 0b, or a leading 0 for octal) and may separate digits with single
// underscores. A later occurrence of a flag overrides an earlier one. "-h" and
// "-help" ask for the usage listing unless the set defines flags so named.
//
// parse() only computes the outcome and the text meant for standard error;
// parseOrExit() is the usual entry point of a command and acts on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace narv::cli {

enum class ParseStatus {
  Ok,     // All flags parsed; the remaining arguments belong to the caller.
  Help,   // Help was asked for: show `message`, exit status 0.
  Error,  // Bad command line: show `message`, exit status 2.
};

struct ParseOutcome {
  ParseStatus status = ParseStatus::Ok;
  // Ok only: the index of the first argument not consumed, and the
  // arguments from there on.
  std::size_t next = 0;
  std::vector<std::string> rest;
  // What goes to standard error: nothing for Ok, the usage listing for
  // Help, the error line, "\n" and the usage listing for Error.
  std::string message;

  bool ok() const { return status == ParseStatus::Ok; }
  int exitCode() const { return status == ParseStatus::Error ? 2 : 0; }
};

class FlagSet {
 public:
  // `name` is what the usage listing calls the command.
  explicit FlagSet(std::string name);

  // Callers hold pointers into the set, so it is never copied; moving keeps
  // those pointers valid.
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Define a flag and return its value, which holds the default until a
  // parse sets it and lives as long as the set. A name must be non-empty and
  // must neither start with '-' nor contain '='; a bad or repeated name is a
  // programming error and aborts the program.
  std::string* defineString(std::string_view name, std::string defaultValue, std::string usage);
  std::int64_t* defineInt(std::string_view name, std::int64_t defaultValue, std::string usage);

  // Parses `args` (the arguments after the program or sub-command name),
  // storing the values of the flags given. Writes nothing and never exits.
  ParseOutcome parse(const std::vector<std::string>& args);

  // parse(), then on help or error writes the message to standard error and
  // exits with status 0 or 2. Returns the remaining arguments.
  std::vector<std::string> parseOrExit(const std::vector<std::string>& args);

  // "Usage of <name>:" and one entry per flag in byte order of the names.
  std::string usage() const;

  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string usage;
    // Both hold the same alternative: std::string or std::int64_t.
    std::variant<std::string, std::int64_t> defaultValue;
    std::variant<std::string, std::int64_t> value;
  };

  Flag& define(std::string_view name, Flag&& flag);

  std::string name_;
  // A map for the sorted listing and because its nodes never move, which
  // keeps the pointers handed out by define*() valid.
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace narv::cli
