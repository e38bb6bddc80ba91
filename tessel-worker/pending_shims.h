// Stand-ins for the payload cipher and the metrics exporter until they are built.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "configuration_parser.h"

namespace tessel {

class PrometheusListener {
 public:
  void Close() {}
};
std::shared_ptr<PrometheusListener> startPrometheus(const configurationStruct& config);

class Cipher;
std::optional<std::string> getKey(const configurationStruct& configuration);
std::shared_ptr<const Cipher> createCipher(const std::optional<std::string>& key, bool encryption);
void setCipher(std::shared_ptr<const Cipher> cipher);

}  // namespace tessel
