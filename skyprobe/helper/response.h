// Reads one HTTP/1.1 response from a byte stream: the status line and headers (interim 1xx
// answers skipped), then the body by its length, in chunks, or up to the end of the stream.
// Nothing announced by the server is trusted for an allocation: buffers grow with the bytes
// that really arrive, and a body over the caller's limit is an error. One reader per response,
// used from one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace skyprobe::helper {

// The body keeps this many spare bytes of capacity so JSON can be parsed in place.
inline constexpr size_t kBodyPadding = 64;

// Where the reader gets its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the stream, -1 with `err` set on failure.
  virtual ssize_t Read(char* buf, size_t n, std::string* err) = 0;
};

struct ResponseHead {
  int status = 0;
  // Names in lower case, values without surrounding blanks, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the last header called `lowerName`, or nullptr.
  const std::string* Find(const std::string& lowerName) const;
};

class ResponseReader {
 public:
  // `bodyLimit`: the largest body accepted, in bytes; 0 for no limit. `onLargeBody`, when
  // given, is called once a body reaches 1 MiB (or is announced so).
  ResponseReader(ByteSource& source, size_t bodyLimit, void (*onLargeBody)() = nullptr)
      : source_(source), limit_(bodyLimit), onLargeBody_(onLargeBody) {}

  // Reads the status line and the headers.
  bool ReadHead(ResponseHead* head, std::string* err);

  // Reads the whole body into `body` (with kBodyPadding bytes of spare capacity). A response
  // to a HEAD request has none; `head` must come from ReadHead.
  bool ReadBody(const ResponseHead& head, std::string* body, std::string* err);

  // The body as it arrives, instead of ReadBody: StartBody once after ReadHead, then ReadSome
  // until it gives 0 (the end of the body) or -1 (an error in `err`). The same framing, limit
  // and errors as ReadBody; nothing is held beyond the bytes that framing needs.
  bool StartBody(const ResponseHead& head, std::string* err);
  ssize_t ReadSome(char* buf, size_t n, std::string* err);

 private:
  ssize_t readInto(std::string& out, size_t want, std::string* err);
  bool fill(std::string* err);
  bool need(size_t pos, size_t n, std::string* err);
  bool line(size_t pos, size_t* end, std::string* err);
  bool readChunked(std::string* body, std::string* err);
  bool chunkHeader(size_t* pos, size_t* size, std::string* err);
  bool overLimit(size_t size, std::string* err) const;
  void large(size_t size);
  ssize_t takeBuffered(char* buf, size_t n);
  bool nextChunk(std::string* err);

  ByteSource& source_;
  size_t limit_;
  void (*onLargeBody_)();
  std::string buf_;
  size_t scan_ = 0;
  size_t lastRead_ = 1 << 20;  // bytes the last read brought

  // State of a body read with ReadSome.
  enum class framing { none, length, chunked, toEnd, done };
  framing framing_ = framing::none;
  size_t left_ = 0;         // bytes left of the body (length) or of the current chunk (chunked)
  size_t total_ = 0;        // body bytes handed out so far
  size_t pos_ = 0;          // next unread byte of buf_
  bool chunkData_ = false;  // a chunk's data was read: its closing line break comes next
};

// The body of a response as a byte source, read with ResponseReader::ReadSome.
class BodySource : public ByteSource {
 public:
  explicit BodySource(ResponseReader& reader) : reader_(reader) {}
  ssize_t Read(char* buf, size_t n, std::string* err) override {
    return reader_.ReadSome(buf, n, err);
  }

 private:
  ResponseReader& reader_;
};

// Appends the rest of `body` to `out`, which then keeps kBodyPadding spare bytes. False with
// the read error in `err`.
bool ReadToEnd(ByteSource& body, std::string* out, std::string* err);

}  // namespace skyprobe::helper
