// The large query API answer of the plugin benchmarks: a vector of `samples` samples of
// node_filesystem_avail_bytes with six labels each (about 213 bytes a sample), all stamped
// `stamp` (seconds since the epoch, as text).
#pragma once

#include <cstdio>
#include <string>

inline std::string VectorAnswerBody(long samples, const char* stamp) {
  std::string body = R"({"status":"success","data":{"resultType":"vector","result":[)";
  char item[512];
  for (long i = 0; i < samples; ++i) {
    std::snprintf(
        item, sizeof item,
        R"(%s{"metric":{"__name__":"node_filesystem_avail_bytes","device":"/dev/sd%c%ld",)"
        R"("fstype":"ext4","instance":"host-%05ld.example.org:9100","job":"node",)"
        R"("mountpoint":"/srv/data/%ld"},"value":[%s,"%ld.25"]})",
        i ? "," : "", 'a' + static_cast<char>(i % 26), i % 16, i, i % 1000, stamp, i * 1024);
    body += item;
  }
  body += "]}}";
  return body;
}
