#include "skyprobe/helper/response.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "skyprobe/helper/text.h"

namespace skyprobe::helper {
namespace {

constexpr size_t kHeadLimit = 1 << 20;
// The most a length announced by the server reserves at once; larger bodies grow as they come.
constexpr size_t kFirstReservation = 32 << 20;
constexpr size_t kReadSize = 1 << 17;
// The least room a read asks for.
constexpr size_t kMinRead = 16 << 10;

// A decimal Content-Length: digits only, no sign, no overflow.
bool parseLength(std::string_view v, size_t* out) {
  if (v.empty() || v.size() > 19) return false;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  *out = n;
  return true;
}

// The size in a chunk's header line; extensions after ";" do not count.
bool parseChunkSize(std::string_view line, size_t* out) {
  std::string_view sizeText = TrimBlanks(line);
  sizeText = TrimBlanks(sizeText.substr(0, sizeText.find(';')));
  if (sizeText.empty() || sizeText.size() > 15) return false;
  size_t size = 0;
  for (char c : sizeText) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : (std::tolower(c) - 'a' + 10));
  }
  *out = size;
  return true;
}

// Makes room for `capacity` bytes in `s`. A large buffer left behind would stay resident in
// the heap kept for large answers (see main.cc), so that a body cost the sum of the sizes it
// grew through: the pages of its inside are given back to the system before it is freed.
// They come back zero-filled when the heap hands that memory out again; its first and last
// page, which the allocator writes to, are kept.
void grow(std::string& s, size_t capacity) {
  if (s.capacity() < kFirstReservation) {
    s.reserve(capacity);
    return;
  }
  std::string bigger;
  bigger.reserve(capacity);
  bigger.assign(s);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto from = (reinterpret_cast<uintptr_t>(s.data()) + 2 * page - 1) & ~(page - 1);
  auto to = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity() - page) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  s.swap(bigger);
}

}  // namespace

const std::string* ResponseHead::Find(const std::string& lowerName) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : headers) {
    if (k == lowerName) found = &v;
  }
  return found;
}

bool ResponseReader::overLimit(size_t size, std::string* err) const {
  if (limit_ == 0 || size <= limit_) return false;
  *err = "the answer is larger than the body size limit of " + std::to_string(limit_) + " bytes";
  return true;
}

void ResponseReader::large(size_t size) {
  if (size >= (1 << 20) && onLargeBody_) {
    onLargeBody_();
    onLargeBody_ = nullptr;
  }
}

// Where the head in `buf` ends: the start of its empty line, with `*bodyStart` after that
// line. Lines end in "\r\n" or, as curl also reads them, in a bare "\n". Searches from `from`
// on; npos while the head is incomplete.
static size_t headEnd(const std::string& buf, size_t from, size_t* bodyStart) {
  for (size_t p = buf.find('\n', from); p != std::string::npos; p = buf.find('\n', p + 1)) {
    size_t empty = p > 0 && buf[p - 1] == '\r' ? p - 1 : p;  // the empty line's start
    if (empty > 0 && buf[empty - 1] == '\n') {
      *bodyStart = p + 1;
      return empty;
    }
  }
  return std::string::npos;
}

// The next line of `text` from `*pos` on, without its line break; moves `*pos` past it.
static std::string_view nextLine(std::string_view text, size_t* pos) {
  size_t start = *pos;
  size_t end = text.find('\n', start);
  *pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
  std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool ResponseReader::ReadHead(ResponseHead* head, std::string* err) {
  for (;;) {
    size_t end, bodyStart = 0;
    while ((end = headEnd(buf_, scan_, &bodyStart)) == std::string::npos) {
      scan_ = buf_.size();
      if (buf_.size() > kHeadLimit) {
        *err = "net/http: server response headers exceeded 1048576 bytes";
        return false;
      }
      if (!fill(err)) {
        if (err->empty()) *err = buf_.empty() ? "EOF" : "unexpected EOF";
        return false;
      }
    }
    std::string headText = buf_.substr(0, end);
    std::string_view text(headText);
    buf_.erase(0, bodyStart);
    scan_ = 0;
    size_t pos = 0;
    std::string_view statusLine = nextLine(text, &pos);
    if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine[8] != ' ' ||
        (statusLine.size() > 12 && statusLine[12] != ' ')) {
      *err = "malformed HTTP response \"" + std::string(statusLine) + "\"";
      return false;
    }
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(statusLine[i]))) {
        *err = "malformed HTTP status code \"" + std::string(statusLine.substr(9)) + "\"";
        return false;
      }
      code = code * 10 + (statusLine[i] - '0');
    }
    head->headers.clear();
    while (pos <= text.size()) {
      std::string_view line = nextLine(text, &pos);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      head->headers.emplace_back(Lower(TrimBlanks(line.substr(0, colon))),
                                 std::string(TrimBlanks(line.substr(colon + 1))));
    }
    if (code >= 100 && code < 200 && code != 101) continue;
    head->status = code;
    return true;
  }
}

// How a head says its body ends: chunked, after a length, or when the connection closes.
static bool BodyFraming(const ResponseHead& head, bool* chunked, bool* hasLength, size_t* length,
                        std::string* err) {
  *chunked = *hasLength = false;
  *length = 0;
  for (auto& [k, v] : head.headers) {
    if (k == "transfer-encoding" && Lower(v).find("chunked") != std::string::npos) *chunked = true;
    if (k == "content-length") {
      size_t n;
      if (!parseLength(v, &n)) {
        *err = "bad Content-Length \"" + v + "\"";
        return false;
      }
      // Two lengths that differ leave the answer's end to guessing, which is how one answer
      // is smuggled in another: refused, as curl and Go do.
      if (*hasLength && n != *length) {
        *err = "differing Content-Length headers \"" + std::to_string(*length) + "\" and \"" + v +
               "\"";
        return false;
      }
      *length = n;
      *hasLength = true;
    }
  }
  return true;
}

bool ResponseReader::ReadBody(const ResponseHead& head, std::string* body, std::string* err) {
  body->clear();
  bool chunked, hasLength;
  size_t length;
  if (!BodyFraming(head, &chunked, &hasLength, &length, err)) return false;
  if (head.status == 204 || head.status == 304) {
    body->reserve(kBodyPadding);
    return true;
  }
  if (chunked) return readChunked(body, err);
  if (hasLength && overLimit(length, err)) return false;
  *body = std::move(buf_);
  buf_.clear();
  if (hasLength) {
    // Bytes past the announced length are not part of this answer.
    if (body->size() > length) body->resize(length);
    large(length);
    body->reserve(std::min(length, kFirstReservation) + kBodyPadding);
    while (body->size() < length) {
      ssize_t n = readInto(*body, std::min(length - body->size(), kReadSize * 8), err);
      if (n < 0) return false;
      if (n == 0) {
        *err = "unexpected EOF";
        return false;
      }
    }
    return true;
  }
  for (;;) {
    if (overLimit(body->size(), err)) return false;
    large(body->size());
    ssize_t n = readInto(*body, kReadSize, err);
    if (n < 0) return false;
    if (n == 0) {
      body->reserve(body->size() + kBodyPadding);
      return true;
    }
  }
}

ssize_t ResponseReader::readInto(std::string& out, size_t want, std::string* err) {
  // The room for a read is zero-filled before the read and cut back after it: asking for not
  // much more than the last read brought keeps that filling close to the bytes that come, also
  // when a slow network hands them over a few kilobytes at a time.
  want = std::min(want, std::max(kMinRead, 2 * lastRead_));
  size_t old = out.size();
  if (out.capacity() < old + want + kBodyPadding) {
    grow(out, std::max(out.capacity() * 2, old + want + kBodyPadding));
  }
  out.resize(old + want);
  err->clear();
  ssize_t n = source_.Read(out.data() + old, want, err);
  out.resize(old + static_cast<size_t>(n > 0 ? n : 0));
  if (n > 0) lastRead_ = static_cast<size_t>(n);
  return n;
}

bool ResponseReader::fill(std::string* err) { return readInto(buf_, 1 << 16, err) > 0; }

bool ResponseReader::need(size_t pos, size_t n, std::string* err) {
  while (buf_.size() < pos + n) {
    if (!fill(err)) {
      if (err->empty()) *err = "unexpected EOF";
      return false;
    }
  }
  return true;
}

bool ResponseReader::line(size_t pos, size_t* end, std::string* err) {
  size_t from = pos;
  while ((*end = buf_.find("\r\n", from)) == std::string::npos) {
    if (buf_.size() - pos > 4096) {
      *err = "malformed chunked encoding";
      return false;
    }
    from = buf_.size() > pos ? buf_.size() - 1 : pos;
    if (!fill(err)) {
      if (err->empty()) *err = "unexpected EOF";
      return false;
    }
  }
  return true;
}

// Reads the chunk-size line at `*pos` and moves past it; after the last chunk (size 0) also past
// its trailer lines up to the empty one.
bool ResponseReader::chunkHeader(size_t* pos, size_t* size, std::string* err) {
  size_t end;
  if (!line(*pos, &end, err)) return false;
  if (!parseChunkSize(std::string_view(buf_).substr(*pos, end - *pos), size)) {
    *err = "malformed chunked encoding";
    return false;
  }
  *pos = end + 2;
  if (*size > 0) return true;
  for (;;) {
    if (!line(*pos, &end, err)) return false;
    bool empty = end == *pos;
    *pos = end + 2;
    if (empty) return true;
  }
}

// Decodes chunks in place: data is moved down over the chunk headers as it arrives.
bool ResponseReader::readChunked(std::string* body, std::string* err) {
  size_t out = 0, pos = 0;
  for (;;) {
    size_t size;
    if (!chunkHeader(&pos, &size, err)) return false;
    if (overLimit(out + size, err)) return false;
    large(out + size);
    // Room for the chunk, as far as its announced size is trusted: a large answer comes as one
    // large chunk, which would otherwise be copied again and again as the buffer grows.
    size_t room = std::min(out + size, kFirstReservation) + (pos - out) + kBodyPadding;
    if (buf_.capacity() < room) grow(buf_, room);
    if (size == 0) {
      buf_.resize(out);
      *body = std::move(buf_);
      buf_.clear();
      body->reserve(body->size() + kBodyPadding);
      return true;
    }
    while (size > 0) {
      if (pos >= buf_.size()) {
        // Compact before reading more so the buffer stays about as large as the body.
        buf_.erase(out, pos - out);
        pos = out;
        ssize_t got = readInto(buf_, std::min(size + 2, kReadSize * 8), err);
        if (got <= 0) {
          if (got == 0) *err = "unexpected EOF";
          return false;
        }
      }
      size_t n = std::min(size, buf_.size() - pos);
      if (out != pos) std::memmove(buf_.data() + out, buf_.data() + pos, n);
      out += n;
      pos += n;
      size -= n;
    }
    if (!need(pos, 2, err)) return false;
    if (buf_.compare(pos, 2, "\r\n") != 0) {
      *err = "malformed chunked encoding";
      return false;
    }
    pos += 2;
  }
}

bool ResponseReader::StartBody(const ResponseHead& head, std::string* err) {
  bool chunked, hasLength;
  size_t length;
  if (!BodyFraming(head, &chunked, &hasLength, &length, err)) return false;
  total_ = 0;
  pos_ = 0;  // buf_ holds what came after the head
  chunkData_ = false;
  if (head.status == 204 || head.status == 304) {
    framing_ = framing::done;
  } else if (chunked) {
    framing_ = framing::chunked;
    left_ = 0;
  } else if (hasLength) {
    if (overLimit(length, err)) return false;
    large(length);
    framing_ = framing::length;
    left_ = length;
  } else {
    framing_ = framing::toEnd;
  }
  return true;
}

ssize_t ResponseReader::takeBuffered(char* buf, size_t n) {
  size_t take = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, take);
  pos_ += take;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return static_cast<ssize_t>(take);
}

// Reads up to the data of the next chunk, or past the last one and its trailer lines.
bool ResponseReader::nextChunk(std::string* err) {
  if (pos_ > (1 << 16)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (chunkData_) {
    if (!need(pos_, 2, err)) return false;
    if (buf_.compare(pos_, 2, "\r\n") != 0) {
      *err = "malformed chunked encoding";
      return false;
    }
    pos_ += 2;
    chunkData_ = false;
  }
  size_t size;
  if (!chunkHeader(&pos_, &size, err)) return false;
  if (overLimit(total_ + size, err)) return false;
  large(total_ + size);
  if (size == 0) {
    framing_ = framing::done;
    return true;
  }
  left_ = size;
  chunkData_ = true;
  return true;
}

ssize_t ResponseReader::ReadSome(char* buf, size_t n, std::string* err) {
  err->clear();
  if (framing_ == framing::chunked) {
    while (left_ == 0) {
      if (!nextChunk(err)) return -1;
      if (framing_ == framing::done) return 0;
    }
  }
  if (framing_ == framing::none || framing_ == framing::done || n == 0) return 0;
  if (framing_ == framing::length && left_ == 0) {
    framing_ = framing::done;
    return 0;
  }
  if (framing_ != framing::toEnd) n = std::min(n, left_);
  ssize_t got = pos_ < buf_.size() ? takeBuffered(buf, n) : source_.Read(buf, n, err);
  if (got < 0) return -1;
  if (got == 0) {
    if (framing_ != framing::toEnd) {
      *err = "unexpected EOF";
      return -1;
    }
    framing_ = framing::done;
    return 0;
  }
  auto size = static_cast<size_t>(got);
  total_ += size;
  if (framing_ == framing::toEnd) {
    if (overLimit(total_, err)) return -1;
    large(total_);
  } else {
    left_ -= size;
  }
  return got;
}

bool ReadToEnd(ByteSource& body, std::string* out, std::string* err) {
  for (;;) {
    size_t old = out->size();
    size_t room = std::min(std::max(old, size_t{64} << 10), size_t{8} << 20);
    if (out->capacity() < old + room + kBodyPadding) {
      grow(*out, std::max(2 * out->capacity(), old + room + kBodyPadding));
    }
    out->resize(old + room);
    ssize_t n = body.Read(out->data() + old, room, err);
    out->resize(old + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

}  // namespace skyprobe::helper
