// Feeds arbitrary bytes to the plugin's HTTP response reader (status line, headers, bodies by
// length, in chunks or up to the end of the stream), in pieces whose sizes come from the input,
// and checks that a body it accepts keeps to the size limit and carries its parse padding, and
// that the body read as it arrives, into room of a size the input picks, is the same body or
// the same error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "skyprobe/helper/response.h"

namespace {

class Pieces : public skyprobe::helper::ByteSource {
 public:
  Pieces(const char* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  ssize_t Read(char* buf, size_t n, std::string*) override {
    size_t take = std::min({n, piece_, size_ - pos_});
    std::copy(data_ + pos_, data_ + pos_ + take, buf);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  const char* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] % 31 + 1;
  size_t room = data[0] / 31 + 1;
  size_t limit = data[1] % 4 == 0 ? 0 : size_t{1} << (data[1] % 24);
  Pieces source(reinterpret_cast<const char*>(data + 2), size - 2, piece);
  skyprobe::helper::ResponseReader reader(source, limit);
  skyprobe::helper::ResponseHead head;
  std::string err;
  if (!reader.ReadHead(&head, &err)) {
    if (err.empty()) std::abort();
    return 0;
  }
  if (head.status < 0 || head.status > 999 ||
      (head.status >= 100 && head.status < 200 && head.status != 101)) {
    std::abort();
  }
  std::string body;
  bool whole = reader.ReadBody(head, &body, &err);

  Pieces again(reinterpret_cast<const char*>(data + 2), size - 2, piece);
  skyprobe::helper::ResponseReader streaming(again, limit);
  skyprobe::helper::ResponseHead sameHead;
  std::string streamErr, streamed;
  if (!streaming.ReadHead(&sameHead, &streamErr)) std::abort();
  bool ok = streaming.StartBody(sameHead, &streamErr);
  std::string buf(room, '\0');
  for (ssize_t n = 1; ok && n > 0;) {
    n = streaming.ReadSome(buf.data(), room, &streamErr);
    if (n < 0) ok = false;
    if (n > 0) streamed.append(buf.data(), static_cast<size_t>(n));
    if (limit != 0 && streamed.size() > limit) std::abort();
  }
  if (ok != whole || (ok ? streamed != body : streamErr != err)) std::abort();

  if (!whole) {
    if (err.empty()) std::abort();
    return 0;
  }
  if (limit != 0 && body.size() > limit) std::abort();
  if (body.capacity() < body.size() + skyprobe::helper::kBodyPadding) std::abort();
  if (body.size() > size) std::abort();  // never more bytes than arrived
  return 0;
}
