// Reload (SIGHUP): the pool manager's applyConfigChanges and the restart decision.
#include "tessel-worker/pool/reload.h"

#include "tessel-worker/config/configcheck.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/config/tls.h"
#include "tessel-worker/job/cipher.h"
#include "tessel-worker/pool/guards.h"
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

Error checkBeforeReload(const configurationStruct& next, const ConfigReport& report,
                        std::optional<std::string>& key) {
  if (const ConfigProblem* p = report.firstUnreadableFile()) return Error(p->line());
  auto files = checkFiles(next, report, FileCheckMode::kPrepare, false);
  if (!files.empty()) return Error(files.front().line());
  if (std::string conflict = debugOptionsConflict(next); !conflict.empty()) return Error(conflict);
  auto [loaded, err] = loadKey(next);
  if (err) return err;
  key = std::move(loaded);
  return Error();
}

std::pair<bool, ConfigPtr> mainWorker::applyConfigChanges() {
  ConfigPtr current = config();
  ConfigReport report;
  auto [fresh, err] = initConfiguration(
      "tessel_worker", current->build, services_->usageTexts().usage, checkForReasonableConfig,
      services_->arguments(), services_->usageTexts().version, &report);
  // Everything the new record names is read and checked before anything is taken over: a file
  // that cannot be used is one Error line, and the worker goes on as it was.
  std::optional<std::string> key;
  std::vector<std::string> tlsWarnings;
  if (!err) err = checkBeforeReload(*fresh, report, key);
  if (!err) err = loadTls(*fresh, &tlsWarnings);
  if (err) {
    LOG_ERROR("cannot reload configuration: %s", err.text());
    return {false, nullptr};
  }
  if (std::string warning = keyFileExposure(*fresh); !warning.empty()) LOG_WARN("%s", warning);
  for (const auto& line : tlsWarnings) LOG_WARN("%s", line);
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
    setCipher(createCipher(key, next->encryption));
    // The pool goes on within the open-files limit of its start, as a new run would.
    int64_t possible = 0;
    next = clampToOpenFiles(next, counters_.maxOpenFiles.load(),
                            descriptorUse(*next, services_->supervisor()), possible);
    counters_.maxPossibleWorker.store(possible);
    services_->setCurrentConfig(next);
    // The status queue follows the identifier: the next look at the pool starts the status
    // worker again under the new name.
    if (next->identifier != current->identifier) {
      std::weak_ptr<mainWorker> weak = weak_from_this();
      services_->tasks().start([weak] {
        if (auto pool = weak.lock()) pool->StopStatusWorker();
      });
    }
    LOG_DEBUG("reloading configuration finished, no worker restart necessary");
  }
  return {restart, next};
}

}  // namespace tessel
