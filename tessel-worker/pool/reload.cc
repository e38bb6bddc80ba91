// Reload (SIGHUP): the pool manager's applyConfigChanges and the restart decision.
#include "tessel-worker/pool/reload.h"

#include "tessel-worker/config/logger.h"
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
         a.keyfile != b.keyfile;
}

std::pair<bool, ConfigPtr> mainWorker::applyConfigChanges() {
  ConfigPtr current = config();
  auto [fresh, err] = initConfiguration("tessel_worker", current->build,
                                        services_->usageTexts().usage, checkForReasonableConfig,
                                        services_->arguments(), services_->usageTexts().version);
  if (err) {
    LOG_ERROR("cannot reload configuration: %s", err.text());
    return {false, nullptr};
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
