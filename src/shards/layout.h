// The shard layout on disk: <dataDir>/shards/<checkpoint id>/<shard id>.narvshard,
// and which names from outside (checkpoint ids, shard ids, tool arguments) may
// become one element of a path below a shard directory or a tool's output.
#pragma once

#include <string>
#include <string_view>

namespace narv::shards {

inline constexpr std::string_view kShardSuffix = ".narvshard";
inline constexpr std::string_view kPartialSuffix = ".partial";

// <dataDir>/shards: the directory that holds one directory per checkpoint.
std::string shardRoot(const std::string& dataDir);
// <dataDir>/shards/<checkpointID>
std::string checkpointDir(const std::string& dataDir, const std::string& checkpointID);
// <id>.narvshard
std::string shardFileName(std::string_view id);
// Whether `name` ends in ".narvshard" in any letter case.
bool isShardFileName(std::string_view name);

// Whether `name` is usable as exactly one element of a path on every
// platform, so that joining it to a directory names an entry of that
// directory and nothing else. Refused:
//   - the empty name, and names of only dots and spaces ("." and ".." step
//     in place or up; Windows drops trailing dots and spaces, which turns
//     "..." or ". ." into one of those);
//   - a "/", "\", ":" (drive letters, alternate data streams) or NUL anywhere;
//   - a Windows device name: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1–COM9,
//     LPT1–LPT9 and COM/LPT with a superscript 1, 2 or 3, in any letter case,
//     also with an extension ("nul.json", "CON.narvshard") and with spaces
//     before the extension or dots and spaces at the end ("con .x", "AUX.",
//     "Nul  ").
// The same rule holds on Linux, so that a manifest or an output that works
// here works on Windows too.
bool isSafePathElement(std::string_view name);

}  // namespace narv::shards
