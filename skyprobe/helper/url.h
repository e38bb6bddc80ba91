// A parsed http(s) address and the few URL operations the plugin needs: lenient parsing of
// the user's address, path joining and cleaning, form encoding. Values, no shared state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "verdict/Error.h"

namespace skyprobe::helper {

struct Url {
  std::string scheme;    // lower case, may be empty
  std::string opaque;    // text after "scheme:" when it has no "//" authority
  std::string userinfo;  // raw "user[:password]", empty when absent
  bool hasUserinfo = false;
  std::string host;         // host name or address, IPv6 without brackets
  std::string port;         // digits, may be empty
  std::string path;         // kept as written (escaped form, possibly with raw characters)
  std::string rawQuery;     // without "?"
  std::string fragment;     // without "#"
  bool forceQuery = false;  // "?" present with nothing after it

  // "host" or "host:port" as written, IPv6 in brackets (the Host header form).
  std::string HostPort() const;
  // Port to connect to: the explicit one or the scheme's default.
  std::string EffectivePort() const;
  // The path as sent: characters a path cannot carry raw (spaces, quotes, non-ASCII bytes, a
  // "%" that starts no escape...) percent-encoded, valid escapes kept as written.
  std::string EscapedPath() const;
  // Origin-form request target: path (at least "/") plus "?query" when present.
  std::string RequestTarget() const;
  // The whole URL; with `redact` a password is shown as "***".
  std::string String(bool redact = true) const;
};

// `text` with the password of anything in it that looks like user-info ("user:password@")
// shown as "***", as error texts show addresses. Over-masks rather than leaks.
std::string RedactUserinfo(std::string_view text);

// Parses an address. The error text names the address like "parse \"x\": reason", with
// RedactUserinfo applied.
std::pair<Url, verdict::Error> ParseUrl(std::string_view text);

// Resolves a reference (e.g. a Location header) against a base URL.
std::pair<Url, verdict::Error> ResolveReference(const Url& base, std::string_view ref);

// Lexical path cleaning: collapses "//", removes "." and resolves "..".
std::string CleanPath(std::string_view path);

// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// Form encoding of one key or value (space as "+", unreserved characters kept).
std::string QueryEscape(std::string_view s);

// The key/value pairs of a raw query ("a=1&b=x+y"), decoded, in their order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// Form-encodes `params` ordered by key (pairs of one key keep their order).
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace skyprobe::helper
