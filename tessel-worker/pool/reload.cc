// Reload (SIGHUP): the pool manager's applyConfigChanges and the restart decision.
#include "tessel-worker/pool/reload.h"

#include "tessel-worker/config/logger.h"
#include "tessel-worker/config/tls.h"
#include "tessel-worker/job/cipher.h"
#include "tessel-worker/pool/mainWorker.h"
#include "tessel-worker/pool/services.h"

namespace tessel {

bool needsRestart(const configurationStruct& a, const configurationStruct& b) {
  return a.server != b.server || a.dupserver != b.dupserver ||
         a.dupServerBacklogQueueSize != b.dupServerBacklogQueueSize || a.hosts != b.hosts ||
         a.services != b.services || a.hostgroups != b.hostgroups ||
         a.servicegroups != b.servicegroups || a.eventhandler != b.eventhandler ||
         a.notifications != b.notifications || a.encryption != b.encryption || a.key != b.key ||
         a.keyfile != b.keyfile || tlsFingerprint(a) != tlsFingerprint(b);
}

std::pair<bool, ConfigPtr> mainWorker::applyConfigChanges() {
  ConfigPtr current = config();
  auto [fresh, err] = initConfiguration("tessel_worker", current->build,
                                        services_->usageTexts().usage, checkForReasonableConfig,
                                        services_->arguments(), services_->usageTexts().version);
  std::vector<std::string> warnings;
  if (!err) err = loadTls(*fresh, &warnings);
  if (err) {
    LOG_ERROR("cannot reload configuration: %s", err.text());
    return {false, nullptr};
  }
  for (const auto& line : warnings) LOG_WARN("%s", line);
  // The same material keeps its context, and with it the sessions a reconnect resumes.
  if (fresh->tlsContext && tlsFingerprint(*fresh) == tlsFingerprint(*current)) {
    fresh->tlsContext = current->tlsContext;
  }
  ConfigPtr next = std::move(fresh);
  // Compared with the address served, so that a reload retries one that failed before.
  if (next->prometheusServer != services_->metricsAddress()) services_->moveMetricsListener(*next);
  bool restart = needsRestart(*current, *next);
  if (!restart) {
    createLogger(*next);
    setCipher(createCipher(getKey(*next), next->encryption));
    services_->setCurrentConfig(next);
    LOG_DEBUG("reloading configuration finished, no worker restart necessary");
  }
  return {restart, next};
}

}  // namespace tessel
