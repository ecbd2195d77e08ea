#include "web/content_type.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace narv::web {
namespace {

TEST(ContentType, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/d/shards/x.narvshard", ""},
      {"/d/shards/x.narvshard.partial", ""},
      {"/d/shards/manifest.json", "application/json"},
      {"/d/shards/INDEX.HTML", "text/html; charset=utf-8"},
      {"/d/shards/a.tar.gz", ""},
      {"/d/shards.json/file", ""},
      {"/d/shards/noext", ""},
      {"/d/shards/.txt", "text/plain; charset=utf-8"},
      {"/d/shards/s.svg", "image/svg+xml"},
      {"/d/shards/m.wasm", "application/wasm"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contentTypeByExtension(extensionOf(c.path)), c.want) << c.path;
}

TEST(ContentType, Sniffing) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world\n", "text/plain; charset=utf-8"},
      {"colour \x1b[0m", "text/plain; charset=utf-8"},
      {" \n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p hidden>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<!--x", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM\x00\x00"s, "image/bmp"},
      {"RIFF\x10\x20\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x20\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom"s,
       "video/mp4"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"shard\x00\x01\x02\xff"s, "application/octet-stream"},
      {"\x93\x1c"
       "\xb7\x05\xe2",
       "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},
      {std::string(511, 'a') + '\0', "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sniffContentType(c.head), std::string_view(c.want)) << c.head;
}

}  // namespace
}  // namespace narv::web
