/*
 * Turns address text into a Url, writes it back in its various forms, resolves references against
 * a base, and encodes or decodes form queries. ParseUrl peels the text from the outside in:
 * fragment, scheme, query, authority, path. Paths stay as written in the Url and are
 * percent-encoded only on output. Error texts built here go through parseError and shown, which
 * share secretSpan with RedactUserinfo, so a password is masked by the same rule wherever it turns
 * up.
 */
#include "skyprobe/helper/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace skyprobe::helper {
namespace {

// Where the password of what looks like user-info in `text` is: after the first ":" of the
// text between "scheme://" (or the start) and the last "@" before any "?" or "#". That also
// takes in a password holding "/", which a parser reads as the end of the authority. Empty
// when there is none.
std::pair<size_t, size_t> secretSpan(std::string_view text) {
  size_t stop = std::min(text.find_first_of("?#"), text.size());
  size_t sep = text.find("://");
  size_t start = sep != std::string_view::npos && sep < stop ? sep + 3 : 0;
  size_t at = text.substr(0, stop).rfind('@');
  if (at == std::string_view::npos || at < start) return {0, 0};
  size_t colon = text.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return {0, 0};
  return {start + colon + 1, at};
}

// `part`, a piece of `whole`, for an error text: masked when it is part of a password.
std::string shown(std::string_view whole, std::string_view part) {
  auto [from, to] = secretSpan(whole);
  auto offset = static_cast<size_t>(part.data() - whole.data());
  if (from < to && offset < to && offset + part.size() > from) return "***";
  return std::string(part);
}

verdict::Error parseError(std::string_view text, std::string_view reason) {
  return verdict::Error("parse \"" + RedactUserinfo(text) + "\": " + std::string(reason));
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Splits "authority" into userinfo, host and port.
verdict::Error parseAuthority(std::string_view whole, std::string_view auth, Url& u) {
  // The last "@" ends the user-info, so a password with a raw "@" in it stays whole.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    u.hasUserinfo = true;
    auth.remove_prefix(at + 1);
  }
  std::string_view portPart;
  if (!auth.empty() && auth.front() == '[') {
    // Colons inside the brackets belong to the IPv6 address, so a port is looked for only after
    // the "]".
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return parseError(whole, "missing ']' in host");
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return parseError(whole, "invalid port \"" + shown(whole, rest) + "\" after host");
      }
      portPart = rest;
    }
  } else {
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      portPart = auth.substr(colon);
      auth = auth.substr(0, colon);
    }
    u.host = std::string(auth);
  }
  if (!portPart.empty()) {
    // portPart still has its leading colon here, which lets the error texts show it as written; a
    // lone ":" leaves no digits and passes as an empty port.
    std::string_view digits = portPart.substr(1);
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return parseError(whole, "invalid port \"" + shown(whole, portPart) + "\" after host");
      }
    }
    // An empty port means the scheme's default; any other must name a real TCP port.
    if (!digits.empty()) {
      // Leading zeros are skipped before the length check, but the last digit stays: "00080" is
      // judged as 80, and "000" as 0, which is refused.
      size_t i = 0;
      while (i + 1 < digits.size() && digits[i] == '0') ++i;
      std::string_view value = digits.substr(i);
      // The length test comes first and keeps std::stoi within five digits; a longer run of digits
      // could overflow and throw.
      if (value.size() > 5 || std::stoi(std::string(value)) < 1 ||
          std::stoi(std::string(value)) > 65535) {
        return parseError(whole, "invalid port \"" + shown(whole, portPart) + "\" after host");
      }
    }
    u.port = std::string(digits);
  }
  return {};
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that isHex accepts. Digits sort before letters in ASCII, so one comparison
// tells them apart.
int hexValue(char c) {
  return c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Characters a path may carry as they are; everything else is percent-encoded when sent.
bool keptInPath(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// Decodes "+" and percent escapes of a form-encoded key or value; a "%" that starts no
// escape stays as it is.
std::string formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both hex digits must lie within the text before they are read. "%41" gives 4 * 16 + 1 =
      // 65, an "A", while a final "%4" is copied as it stands.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Url::HostPort() const {
  // ParseUrl strips the brackets of an IPv6 host, and a colon in the host is the sign to put them
  // back: "::1" with port "9090" becomes "[::1]:9090".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::EffectivePort() const {
  if (!port.empty()) return port;
  // Any scheme other than "https", an empty one included, gets port 80.
  return scheme == "https" ? "443" : "80";
}

std::string Url::EscapedPath() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // For a valid escape only the "%" is handled here; its two hex digits pass as ordinary
    // alphanumerics in the next rounds. "a b%20%" becomes "a%20b%20%25".
    if (keptInPath(c) ||
        (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2]))) {
      out += c;
    } else {
      // The unsigned value keeps the table index between 0 and 15 for bytes above 0x7f, where a
      // signed char would give a negative one.
      auto uc = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[uc >> 4];
      out += kHex[uc & 15];
    }
  }
  return out;
}

std::string Url::RequestTarget() const {
  // The fragment takes no part in the target, as it is not sent to a server.
  std::string t = path.empty() ? "/" : EscapedPath();
  if (!rawQuery.empty() || forceQuery) t += "?" + rawQuery;
  return t;
}

std::string Url::String(bool redact) const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!opaque.empty()) {
    s += opaque;
  } else {
    // User-info alone is enough to bring in the "//", since without it the text would not parse
    // back as an authority.
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      s += "//";
      if (hasUserinfo) {
        size_t colon = userinfo.find(':');
        if (redact && colon != std::string::npos) {
          s += userinfo.substr(0, colon) + ":***@";
        } else {
          s += userinfo + "@";
        }
      }
      s += HostPort();
    }
    // Keeps a relative path from running into the host or port written just before it.
    if (!path.empty() && path.front() != '/' && !host.empty()) s += "/";
    s += EscapedPath();
  }
  if (!rawQuery.empty() || forceQuery) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + fragment;
  // Also what the parse did not take for user-info (an opaque "user:password@host", a
  // password holding "/").
  return redact ? RedactUserinfo(s) : s;
}

std::string RedactUserinfo(std::string_view text) {
  auto [from, to] = secretSpan(text);
  // Covers both the {0, 0} of no match and an empty password, as in "u:@h", where there is nothing
  // to mask.
  if (from >= to) return std::string(text);
  return std::string(text.substr(0, from)) + "***" + std::string(text.substr(to));
}

// A failed parse returns an empty Url, never one filled in halfway. The order of the cuts matters:
// each one removes text whose ":", "/" or "?" would mislead the next.
std::pair<Url, verdict::Error> ParseUrl(std::string_view text) {
  Url u;
  for (char c : text) {
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7f) {
      return {Url{}, parseError(text, "net/url: invalid control character in URL")};
    }
  }
  std::string_view rest = text;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return {u, {}};

  // Scheme: letters first, then letters, digits, "+", "-", "." up to a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return {Url{}, parseError(text, "missing protocol scheme")};
      u.scheme = std::string(rest.substr(0, i));
      // Lower case lets later comparisons with "https" be exact.
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest.remove_prefix(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // Remembers a bare "?", which an empty rawQuery alone could not tell from no query.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }

  // "localhost:9090" ends here, with scheme "localhost" and opaque "9090"; its host and port stay
  // empty.
  if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.opaque = std::string(rest);
    return {u, {}};
  }
  if (u.scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return {Url{}, parseError(text, "first path segment in URL cannot contain colon")};
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (auto err = parseAuthority(text, auth, u)) return {Url{}, err};
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    // The path is kept in its escaped form, so bad escapes are refused here rather than decoded.
    // The query is not checked.
    if (rest[i] == '%' && (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2]))) {
      return {Url{},
              parseError(text, "invalid URL escape \"" + shown(text, rest.substr(i, 3)) + "\"")};
    }
  }
  u.path = std::string(rest);
  return {u, {}};
}

std::pair<Url, verdict::Error> ResolveReference(const Url& base, std::string_view ref) {
  auto [r, err] = ParseUrl(ref);
  if (err) return {Url{}, err};
  // A reference with its own scheme takes nothing from the base, user-info included.
  if (!r.scheme.empty()) {
    r.path = CleanPath(r.path.empty() ? "/" : r.path);
    return {r, {}};
  }
  // The copy supplies scheme, user-info, host and port to the cases below; the fragment comes from
  // the reference even when that is empty.
  Url u = base;
  u.fragment = r.fragment;
  if (ref.substr(0, 2) == "//") {
    r.scheme = base.scheme;
    return {r, {}};
  }
  // An empty or fragment-only reference keeps the base's path and query, while "?x=1" replaces
  // just the query.
  if (r.path.empty()) {
    if (!r.rawQuery.empty() || r.forceQuery) {
      u.rawQuery = r.rawQuery;
      u.forceQuery = r.forceQuery;
    }
    return {u, {}};
  }
  u.rawQuery = r.rawQuery;
  u.forceQuery = r.forceQuery;
  if (r.path.front() == '/') {
    u.path = CleanPath(r.path);
  } else {
    // Cuts the base path after its last slash. Without a slash, rfind gives npos, npos + 1 wraps
    // to 0, and dir falls back to "/".
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    // CleanPath drops a final slash, so whether the reference names a directory is noted first.
    // Base "/a/b/c" with ".." cleans to "/a" and ends as "/a/".
    bool trailing = r.path.back() == '/' || r.path.ends_with("/.") || r.path.ends_with("/..") ||
                    r.path == "." || r.path == "..";
    u.path = CleanPath(dir + r.path);
    if (trailing && u.path != "/") u.path += "/";
  }
  return {u, {}};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." removes the segment before it unless that is a kept "..". At the root it vanishes, so
      // "/../a" gives "/a", while the relative "../../a" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  // Extra slashes at the seam do no harm, as cleaning collapses them: "/prom/" and "/api" give
  // "/prom/api".
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find('&', i);
    if (j == std::string_view::npos) j = raw.size();
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value. Empty pieces, as in "a=1&&b=2", are skipped.
    std::string_view pair = raw.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    out.emplace_back(formUnescape(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : formUnescape(pair.substr(eq + 1)));
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // The sort must be stable to keep repeated keys in their given order; it works on the function's
  // own copy.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (char c : s) {
    auto uc = static_cast<unsigned char>(c);
    // Stricter than the path rule: "&", "=", "+" and "/" are escaped too, so "a b&c" becomes
    // "a+b%26c" and ParseQuery can undo it.
    if (std::isalnum(uc) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[uc >> 4];
      out += kHex[uc & 15];
    }
  }
  return out;
}

}  // namespace skyprobe::helper
