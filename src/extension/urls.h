// Addresses as the extension's HTTP clients form and check them: Foundation's
// URL-path percent-encoding, URL-loading errors (kURLErrorDomain) and the
// translation of transport failures into them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::extension {

// Percent-encodes every byte outside the URL-path character set (ASCII
// letters and digits and - . _ ~ ! $ & ' ( ) * + , = : / @) as "%" and two
// upper-case hexadecimal digits. "%", "?", "#", ";" and the blank are encoded.
std::string PercentEncodePath(std::string_view s);

// A URL-loading error (kURLErrorDomain, `code`) with the text `text`.
Error URLError(int64_t code, std::string text, const Error& cause = {});
// kURLBadURL for the address `url`: bad URL "X": REASON.
Error BadURL(std::string_view url, std::string_view reason);

// The URL-loading error for a failure of net::HttpClient::Do: cannot find
// host, cannot connect to host, network connection lost, timed out,
// cancelled; other failures are kURLUnknown. The text is the transport's.
Error FromTransport(const Error& err);

}  // namespace velmora::extension
