// The files of the TLS settings: read, checked and turned into the TLS context that every
// job-server connection made with a record uses (queue workers, the status queue, the probe,
// result and duplicate senders).
//
// loadTls is the one check of those files. At start an error is a configuration error
// ("Error: ..." and exit code 2); at a reload it keeps the running configuration. What is
// worth a word but no refusal (a key file every user may read, TLS files named while TLS is off)
// comes back as warnings, for the caller to log once its log is set up (`--config-test` counts
// them as problems). Every error and warning begins with the setting it is about.
//
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "tessel-worker/base/error.h"
#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

// With TLS on, reads tls_ca_file, tls_cert_file and tls_key_file and sets `config.tlsContext`;
// with TLS off, clears it. Errors name the setting, the path and the cause: a file missing,
// unreadable or not a regular file, no PEM in it, a key with a passphrase, a key that does not
// match its certificate.
Error loadTls(configurationStruct& config, std::vector<std::string>* warnings);

// The TLS material of a record, for comparing two: empty while TLS is off.
std::string tlsFingerprint(const configurationStruct& config);

}  // namespace tessel
