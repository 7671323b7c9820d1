// Building and wiring the process-wide services.
#include "server/services.h"

#include "base/log.h"
#include "base/socket.h"
#include "base/thread.h"
#include "drive/environment.h"
#include "drive/tools.h"
#include "server/connection.h"
#include "web/status_server.h"

namespace orv {

Services::Services(Config& config, uint16_t port)
    : config_(config),
      port_(port),
      records_(config),
      context_(config, records_),
      status_(config, *this),
      http_(config, status_) {
  context_.http = &http_;
  context_.firstWriterIsDVDplusRW = [this] {
    return !config_.writerDVDplusRW.empty() && config_.writerDVDplusRW.front();
  };
  records_.setStatisticsHook([this](const DiscStatistic& d) { status_.addDisc(d.date, d.time, d.who, d.bytes, d.result); });
}

Services::~Services() = default;

std::string Services::prepareAsStarter(Config& config) {
  prepareLogFiles(config);
  return installCdrdao(config);
}

void Services::logWriterUsed() const {
  std::string type = config_.writerTypes.empty() ? std::string() : config_.writerTypes.front();
  log().write(1, "CD-writer used: \"" + type + "\"");
}

void Services::checkEnvironment() {
  reload(config_);
  context_.configErrorFlag = config_.configError.has_value();
  if (config_.configError) log().write(1, config_.configError->message());
  startStatusListener(config_, status_);
  startSharedServices();
}

void Services::recheckConfiguration() {
  reload(config_);
  context_.configErrorFlag = config_.configError.has_value();
}

void Services::startSharedServices() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (started_ || config_.configError) return;
  try {
    if (!queues_) {
      // Created once for the life of the process.
      queues_ = std::make_unique<DriveQueues>(config_.maxOpenConnections, static_cast<int>(config_.CDwriters.size()),
                                              static_cast<int>(config_.CDROMs.size()));
      context_.queues = queues_.get();
    }
    logWriterUsed();
    if (!store_) {
      store_ = std::make_unique<Store>(StoreSettings::fromConfig(config_), &queues_->writerStatus());
      context_.store = store_.get();
    }
    if (!accounts_) {
      accounts_ = std::make_unique<Accounts>(config_.accountsFile);
      context_.accounts = accounts_.get();
    }
    started_ = true;
  } catch (const Exception& e) {
    // The daemon keeps running without the missing service; the commands
    // that need it answer with a clear error.
    log().write(1, e.message());
  }
}

void Services::serve(std::unique_ptr<Socket> socket) {
  // When no thread can be created the object, and with it the connection, is dropped.
  Thread::start(std::make_unique<Orvane>(context_, std::move(socket)));
}

namespace {

std::vector<StatusSource::Drive> drivesOf(const DriveStatusTable* table, const std::vector<std::string>& labels) {
  std::vector<StatusSource::Drive> out;
  for (size_t i = 0; i < labels.size(); ++i) {
    StatusSource::Drive d;
    d.label = labels[i];
    if (table && static_cast<int>(i) < table->drives()) {
      const DriveStatus& s = (*table)[static_cast<int>(i)];
      d.state = s.state.load();
      d.percent = s.percent.load();
      d.deadline = s.deadline.load();
      d.owner = table->ownerText(static_cast<int>(i));
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

std::vector<StatusSource::Drive> Services::writers() const {
  std::vector<std::string> labels = config_.writerTypes;
  labels.resize(config_.CDwriters.size(), "unknown");
  return drivesOf(queues_ ? &queues_->writerStatus() : nullptr, labels);
}

std::vector<StatusSource::Drive> Services::readers() const {
  std::vector<std::string> labels = config_.readerNames;
  labels.resize(config_.CDROMs.size(), "unknown");
  return drivesOf(queues_ ? &queues_->readerStatus() : nullptr, labels);
}

std::optional<StatusSource::StoreFigures> Services::store() const {
  Store* s = context_.store.load();
  if (!s) return std::nullopt;
  StoreFigures f;
  f.openSessions = s->openSessions();
  f.sessions = s->sessionsTotal();
  f.sizeKB = s->sizeKB();
  f.maxSizeKB = s->maxSizeKB();
  return f;
}

StatusSource::ToolVersions Services::toolVersions() const {
  ToolVersions v;
  v.cdrecord = config_.cdrecordVersion;
  v.mkisofs = config_.mkisofsVersion;
  v.mpg123 = config_.mpg123Version;
  return v;
}

}  // namespace orv
