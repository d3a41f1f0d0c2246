/*
 * Runs the server from startup to shutdown. Startup takes the instance lock, clears temporaries,
 * opens the database, finishes recovery and only then listens. The HTTP loop runs on its own
 * thread, while the calling thread waits in a result slot for either the loop's result or
 * cancellation of the context. Cleanup relies on declaration order: scope exits run in reverse, so
 * the serving thread is joined before the database closes, and the instance lock is released after
 * that.
 */
#include "server/server.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "api/handler.h"
#include "asset/leftovers.h"
#include "asset/store.h"
#include "base/scope_exit.h"
#include "database/database.h"
#include "http/server.h"
#include "instance/instance.h"
#include "maintenance/service.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "release/repository.h"
#include "release/service.h"
#include "rideroru/rideroru.h"
#include "token/store.h"

namespace vira::server {

namespace {

constexpr auto kDefaultShutdownTimeout = std::chrono::seconds(10);

// The serving task's single result; delivering never blocks.
class ResultSlot {
 public:
  // Stores the result before waking the waiters. It stays in the slot, so a result that arrives
  // before anyone waits is not missed.
  void Deliver(Result<void> result) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
    }
    cv_.notify_all();
  }
  // Called when the context is cancelled. Setting the flag under the mutex
  // orders it against a waiter's check, so the wake-up cannot be lost.
  void Cancelled() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a result is there or ctx is done; nothing in the latter case.
  std::optional<Result<void>> Wait(const Context& ctx) {
    // Read once up front: with a deadline the wait is bounded, because the passing of a deadline
    // wakes nobody by itself.
    const auto deadline = ctx.Deadline();
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // Covers spurious wake-ups as well as a result or cancellation that came before the wait
        // began.
        auto ready = [this] { return result_.has_value() || cancelled_; };
        if (deadline) {
          cv_.wait_until(lock, *deadline, ready);
        } else {
          cv_.wait(lock, ready);
        }
        // A result wins over a cancellation when both are present, so a serving failure is
        // reported instead of being taken for a normal stop. It is returned as a copy and remains
        // available to WaitResult.
        if (result_) return result_;
        if (cancelled_) return std::nullopt;
      }
      // A deadline reports no stop; it is noticed by asking, and noticing it
      // cancels the context, which runs Cancelled on this thread. So ask
      // without holding the mutex.
      if (ctx.Done()) return std::nullopt;
    }
  }
  // Ignores cancellation on purpose of its use: Serve calls it after the context is done, when a
  // wait that heeded cancelled_ could return without the result.
  Result<void> WaitResult() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  // Guards result_ and cancelled_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<void>> result_;
  // Stays true once set.
  bool cancelled_ = false;
};

// What a crash left that needs no database: cleared before the database
// opens, since a half-written upload or release may be what filled the disk.
struct EarlyRecovery {
  release::Recovered releases;
  asset::Leftovers assets;
};

// Works from the layout alone. The counts are kept so that recoverDataDirectory can report them
// together with its own findings in one log line.
Result<EarlyRecovery> removeTemporaries(const rideroru::Layout& layout) {
  auto releases = release::RemoveTemporaries(layout);
  if (!releases) return Failf("recover release files: {}", releases.error());
  auto assets = asset::RemoveLeftovers(layout.Assets);
  if (!assets) return Failf("recover asset store: {}", assets.error());
  return EarlyRecovery{std::move(*releases), *assets};
}

// A database that cannot open on a full disk says only "disk I/O error".
Error withFreeSpace(const Error& err, const std::string& dir) {
  // 4 << 20 is 4 × 1,048,576 = 4,194,304 bytes. With that much free or more, or when the free
  // space cannot be read, the original error is returned unchanged.
  constexpr uint64_t kLow = 4 << 20;
  auto free = platform::FreeBytes(dir);
  if (!free || *free >= kLow) return err;
  return Errorf("{} ({} has {} bytes of disk space free)", err, dir, *free);
}

// Clears what a crash left in the data directory, before anything is
// served: the instance lock keeps other servers out, and no request runs yet.
Result<void> recoverDataDirectory(const Context& ctx, release::Service& releases, EarlyRecovery early,
                                  logging::Logger& log) {
  auto recovered = releases.Recover(ctx);
  if (!recovered) return Failf("recover release files: {}", recovered.error());
  const release::Recovered& temporaries = early.releases;
  const asset::Leftovers& leftovers = early.assets;
  // Logged before the early return below, so kept releases are reported even when there is nothing
  // else to say.
  if (!recovered->KeptWithoutRow.empty()) {
    constexpr size_t kNamed = 20;
    std::string ids;
    // Names at most 20 IDs, separated by commas, while count carries the full number: 25 kept
    // releases give a count of 25 and 20 IDs.
    for (size_t i = 0; i < recovered->KeptWithoutRow.size() && i < kNamed; ++i)
      ids += (i ? "," : "") + recovered->KeptWithoutRow[i];
    log.Warn("releases without a row kept",
             {{"count", static_cast<int64_t>(recovered->KeptWithoutRow.size())}, {"release_ids", ids}});
  }
  if (temporaries.Total() + recovered->Total() + leftovers.Temporaries + leftovers.EmptyShards == 0)
    return Ok();  // a clean start says nothing
  log.Info("startup recovery", {{"upload_dirs", temporaries.Uploads},
                                {"stage_dirs", temporaries.Stages},
                                {"releases_without_row", recovered->OrphanReleases},
                                {"manifests_without_row", recovered->OrphanManifests},
                                {"manifest_temporaries", temporaries.ManifestTemporaries},
                                {"current_link_temporaries", temporaries.CurrentTemporaries},
                                {"half_removed_releases", recovered->HalfRemoved},
                                {"retired_release_dirs", temporaries.Retired},
                                {"asset_temporaries", leftovers.Temporaries},
                                {"empty_asset_shards", leftovers.EmptyShards}});
  return Ok();
}

}  // namespace

// Blocks until the HTTP loop ends or ctx is done. Returns Ok after a graceful stop or when the
// loop ends without error by itself; a failure in startup, serving or shutdown is returned to the
// caller.
Result<void> Server::Serve(const Context& ctx, const config::VIRA& cfg) const {
  std::shared_ptr<logging::Logger> log = Logger ? Logger : logging::StandardError();
  // A zero or negative ShutdownTimeout selects the default of ten seconds.
  auto shutdown_timeout = ShutdownTimeout > std::chrono::nanoseconds::zero()
                              ? ShutdownTimeout
                              : std::chrono::nanoseconds(kDefaultShutdownTimeout);

  platform::LimitAllocatorPools();
  VIRA_CHECK(rideroru::EnsureRoot(cfg.DataDir));
  rideroru::Layout layout = rideroru::ResolveLayout(cfg.DataDir);
  // Only the root is prepared before this point. Creating the other directories and deleting
  // temporaries wait for the lock, since otherwise a second server could remove files a running
  // one is still writing.
  VIRA_TRY(instance::Lock lock, instance::Acquire(layout.Lock));
  // Declared before close_db and therefore run after it: the lock is held until the database has
  // been closed.
  ScopeExit release_lock = [&] {
    if (auto r = lock.Close(); !r) log->Error("release instance lock", {{"error", r.error()}});
  };
  VIRA_CHECK(rideroru::CreateDirectories(layout));
  VIRA_TRY(EarlyRecovery early, removeTemporaries(layout));
  auto opened = database::Open(ctx, layout.Database);
  if (!opened) return Fail(withFreeSpace(opened.error(), layout.Root));
  std::unique_ptr<database::DB> db = std::move(*opened);
  // Objects declared further down are destroyed before this runs, so the services built on the
  // database are gone by the time it closes.
  ScopeExit close_db = [&] {
    if (auto r = db->Close(); !r) log->Error("close database", {{"error", r.error()}});
  };

  // The repository receives a plain pointer; db keeps ownership and must outlive the service.
  auto releases = release::NewService(release::NewRepository(db.get()),
                                      {.Layout = layout,
                                       .VIRAVersion = Version,
                                       .Limits = release::LimitsFromConfig(cfg),
                                       .KeepReleases = cfg.KeepReleases,
                                       .KeepPreviews = cfg.KeepPreviews,
                                       .GCMinAssetAge = std::chrono::seconds(cfg.GCMinAssetAgeSeconds),
                                       .Logger = log,
                                       .Now = [] { return std::chrono::system_clock::now(); }});
  VIRA_TRY(asset::Store assets, asset::NewStore(layout.Assets, cfg.FileBytes));
  // Has to come after the service exists and before Listen, so that no request can meet
  // half-recovered files.
  VIRA_CHECK(recoverDataDirectory(ctx, *releases, std::move(early), *log));
  maintenance::StoreRepairer repairer(assets);
  maintenance::ReleaseCollector collector(releases.get());
  // Receives the address of the release service's own operation lock, so both services work with
  // the same lock object.
  maintenance::Service maintenance = maintenance::NewService(&releases->OperationLock(), &repairer, &collector);
  token::Store tokens = token::NewStore(*db);
  database::DB* health_db = db.get();
  // Captures the plain pointer because db is a unique_ptr and stays the owner. The query reads no
  // table; it only shows that the database answers.
  auto health = [health_db](const Context& c) -> Result<void> {
    auto r = health_db->Exec(c, "SELECT 1");
    if (!r) return Fail(r.error());
    return Ok();
  };
  // The handler is given addresses of locals in this function. They stay valid while requests run
  // because join_serving, declared later, ends the serving thread before they are destroyed.
  api::HandlerOptions handler_options =
      api::HandlerOptionsOver(log, health, &tokens, &assets, &maintenance, releases.get());
  handler_options.LogErrorText = cfg.LogErrorText;
  handler_options.Version = Version;
  handler_options.Limits = release::LimitsFromConfig(cfg);
  std::shared_ptr<http::Handler> handler = std::make_shared<api::Handler>(std::move(handler_options));

  http::ServerOptions options;
  options.handler = handler;
  options.base_context = ctx;
  options.read_header_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(60);
  options.body_idle_timeout = std::chrono::seconds(cfg.BodyIdleTimeoutSeconds);
  options.body_timeout = std::chrono::seconds(cfg.BodyTimeoutSeconds);
  // 1 << 20 is 1,048,576 bytes.
  options.max_header_bytes = 1 << 20;
  options.error_log = [log](std::string_view line) { log->Error(line); };
  http::Server http_server(std::move(options));

  // Listening is separate from serving, so a failed listen returns before a thread exists.
  auto address = http_server.Listen(cfg.HTTPAddr);
  if (!address) return Failf("listen on {}: {}", cfg.HTTPAddr, address.error());
  log->Info("vira listening", {{"address", *address}, {"data_dir", layout.Root}, {"version", Version}});
  // Runs on the calling thread before the serving thread starts, so a callback that blocks also
  // delays serving.
  if (Ready) Ready(*address);

  // Declared before the thread that delivers into it, so it outlives that thread.
  ResultSlot slot;
  std::thread serving([&] { slot.Deliver(http_server.Serve()); });
  // Covers the early returns below too: destroying a std::thread that is still joinable would
  // terminate the process.
  ScopeExit join_serving = [&] {
    // Once the server is closed, Serve returns promptly.
    http_server.Close();
    serving.join();
  };

  // If the stop was already requested, the callback runs right here, and the slot remembers it for
  // Wait. Being declared last of the three, it is unregistered before the thread is joined and the
  // slot destroyed.
  std::stop_callback wake_on_cancel(ctx.StopToken(), [&] { slot.Cancelled(); });
  auto first = slot.Wait(ctx);
  // The loop ended before any cancellation was noticed, so there is nothing left to shut down.
  if (first) {
    if (!*first) return Failf("serve http: {}", first->error());
    return Ok();
  }

  // Built on the background context because ctx is already done; a deadline derived from it would
  // leave no time for a graceful shutdown.
  auto deadline = ContextSource::WithTimeout(Context::Background(), shutdown_timeout);
  if (auto r = http_server.Shutdown(deadline.context()); !r) {
    // When the graceful attempt fails, for instance by running out of time, the server is closed
    // at once and the shutdown error is returned; join_serving then waits for the thread.
    http_server.Close();
    return Failf("shutdown http server: {}", r.error());
  }
  // Even after a clean shutdown the loop's own result decides: an error from it is returned, and
  // the "vira stopped" line is not logged.
  if (auto r = slot.WaitResult(); !r) return Failf("serve http: {}", r.error());
  log->Info("vira stopped", {{"reason", "context_cancelled"}});
  return Ok();
}

}  // namespace vira::server
