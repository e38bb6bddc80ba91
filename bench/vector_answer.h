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

// A targets API answer of `targets` active node exporter targets as Prometheus 2.42 lists them
// (about 430 bytes a target), all up, last scraped at `stamp` (an RFC 3339 text).
inline std::string TargetsAnswerBody(long targets, const char* stamp) {
  std::string body = R"({"status":"success","data":{"activeTargets":[)";
  char item[1024];
  for (long i = 0; i < targets; ++i) {
    std::snprintf(
        item, sizeof item,
        R"(%s{"discoveredLabels":{"__address__":"host-%06ld:9100","__metrics_path__":"/metrics",)"
        R"("__scheme__":"http","job":"node"},"labels":{"instance":"host-%06ld:9100","job":"node"},)"
        R"("scrapePool":"node","scrapeUrl":"http://host-%06ld:9100/metrics",)"
        R"("globalUrl":"http://host-%06ld:9100/metrics","lastError":"","lastScrape":"%s",)"
        R"("lastScrapeDuration":0.012,"health":"up","scrapeInterval":"15s","scrapeTimeout":"10s"})",
        i ? "," : "", i, i, i, i, stamp);
    body += item;
  }
  body += R"(],"droppedTargets":[]}})";
  return body;
}
