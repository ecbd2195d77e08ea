// A reply's status line and header fields as the bytes that go on the wire,
// written without Beast's serializer: the same bytes in the same order (the
// fields as they were set), appended to a string the connection keeps
// between requests so that a reply header costs no allocation of its own.
#pragma once

#include <string>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace narv::web {

// Appends "HTTP/<major>.<minor> <code> <reason>\r\n", each field as
// "<name>: <value>\r\n" and the closing "\r\n" to `out`.
void appendReplyHeader(std::string& out, const boost::beast::http::response_header<>& header);

}  // namespace narv::web
