/*
 * Appends a reply's status line and fields to the caller's string, which is not cleared here; the
 * body is left to the caller.
 */
#include "web/reply_header.h"

namespace narv::web {

void appendReplyHeader(std::string& out, const boost::beast::http::response_header<>& header) {
  const unsigned version = header.version();
  const unsigned code = header.result_int();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  // One digit at a time, for a three-digit code: 404 gives 4, 40 % 10 = 0 and 4.
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += header.reason();
  out += "\r\n";
  for (const auto& field : header) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace narv::web
