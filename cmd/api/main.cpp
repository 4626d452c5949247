// Kovalta API: process entry. Builds every long-lived object once, in a fixed order, serves
// until SIGINT or SIGTERM, then shuts down gracefully.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "internal/accounts/user_service.hpp"
#include "internal/database/migrations.hpp"
#include "internal/middleware/middleware.hpp"
#include "internal/pkg/mail/sender.hpp"
#include "internal/platform/parts.hpp"
#include "internal/platform/router.hpp"
#include "pkg/context/context.hpp"
#include "pkg/context/run.hpp"
#include "pkg/http/clientip.hpp"
#include "pkg/http/router.hpp"
#include "pkg/http/server.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/pg/pool.hpp"
#include "pkg/pg/replicated.hpp"
#include "pkg/redis/client.hpp"
#include "pkg/timeutil/timeutil.hpp"

namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(30);

// The earliest start-up failures bypass the logger: "YYYY/MM/DD HH:MM:SS message", exit 1.
[[noreturn]] void FatalPlain(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::fflush(nullptr);
  std::exit(1);
}

// The pool settings of [database] for the server at dsn (the primary or the replica).
pg::PoolConfig PoolSettings(const config::Config& cfg, std::string dsn) {
  pg::PoolConfig pc;
  pc.dsn = std::move(dsn);
  pc.max_open = cfg.database.max_open_conns;
  pc.max_idle = cfg.database.max_idle_conns;
  pc.max_lifetime = std::chrono::nanoseconds(cfg.database.conn_max_lifetime);
  pc.log_statements = cfg.app.debug;
  pc.time_zone = timeutil::LocalZoneName();
  return pc;
}

Task<Result<std::shared_ptr<pg::Pool>>> InitDatabase(const config::Config& cfg, logger::Logger& log,
                                                     boost::asio::io_context& io) {
  auto pool = co_await pg::Pool::Open(io.get_executor(), PoolSettings(cfg, cfg.database.DSN()));
  if (!pool)
    co_return FailWrap("failed to connect to database", pool.error());
  if (auto ping = co_await (*pool)->Ping(context::Context::Background()); !ping) {
    co_return FailWrap("failed to ping database", ping.error());
  }
  log.Info("Database connection established successfully");
  co_return *pool;
}

// With [database] replica_host set: the replica's pool (connecting when first used, so a replica
// that is down at start only waits to be used) and the executor that sends stale-tolerant reads
// there while it keeps up.
std::shared_ptr<pg::Replicated> OpenReplica(const config::Config& cfg,
                                            const std::shared_ptr<pg::Pool>& primary,
                                            logger::Logger& log, boost::asio::io_context& io) {
  if (cfg.database.replica_host.empty())
    return nullptr;
  auto reads = std::make_shared<pg::Replicated>(
      primary, pg::Pool::Deferred(io.get_executor(), PoolSettings(cfg, cfg.database.ReplicaDSN())),
      std::chrono::nanoseconds(cfg.database.replica_max_lag), log);
  boost::asio::co_spawn(io, reads->WatchLag(std::chrono::seconds(1)), boost::asio::detached);
  log.Infof("Read replica configured at %s", cfg.database.replica_host);
  return reads;
}

Task<Result<>> RunMigrations(pg::Pool& db, logger::Logger& log) {
  log.Info("Running database migrations...");
  auto report = co_await repository::Migrate(db, context::Context::Background());
  if (!report)
    co_return FailWrap("failed to run migrations", report.error());
  // Written once the transaction has committed: every line names a change that is in place.
  if (report->adopted) {
    log.Infof("Adopted the existing database schema as migration %s (%d changes)",
              repository::Label(repository::EmbeddedMigrations().front()),
              report->adoption_changes);
  }
  for (const auto& m : report->applied)
    log.Infof("Applied migration %s", repository::Label(m));
  log.Info("Database migrations completed successfully");
  // Without the pg_trgm and btree_gin extensions (the database's owner may create both) a
  // search reads the whole of its store's catalogue: said once here rather than on every search.
  auto search = co_await db.Query(context::Context::Background(),
                                  "SELECT to_regclass('products_search') IS NOT NULL");
  if (!search)
    co_return FailWrap("failed to look for the search index", search.error());
  if (search->Text(0, 0) != "t") {
    log.Warn(
        "Product search runs without its trigram index (the pg_trgm and btree_gin extensions "
        "could not be created): every search reads the store's whole catalogue");
  }
  co_return Result<>{};
}

// The shared rate limit's store, when [redis] host names one. A first connection is awaited
// briefly, so the first requests already share the limit; the server starts without one all the
// same (requests are then counted in this process until it connects).
std::shared_ptr<redis::Client> ConnectRedis(const config::RedisConfig& cfg, logger::Logger& log,
                                            boost::asio::io_context& io) {
  if (cfg.host.empty())
    return nullptr;
  redis::Options options;
  options.host = cfg.host;
  options.port = static_cast<int>(cfg.port);
  options.password = cfg.password;
  options.db = cfg.db;
  auto client = std::make_shared<redis::Client>(io.get_executor(), std::move(options), &log);
  if (!context::RunSync(io, client->WaitReady(std::chrono::seconds(2)))) {
    log.Warnf("Redis at %s:%d is not reachable yet; the rate limit is counted in this process",
              cfg.host, static_cast<int>(cfg.port));
  }
  return client;
}

// The outside media storage is not wired to anything yet; its settings are only reported.
void ReportMediaStorage(const config::Config& cfg, logger::Logger& log) {
  const auto& c = cfg.cloudinary;
  if (c.cloud_name.empty() || c.api_key.empty() || c.api_secret.empty()) {
    log.Warn("Cloudinary not configured - file uploads will be limited");
    return;
  }
  log.Info("Cloudinary storage service initialized");
}

// Runs round() at start and then every interval while the process serves. A failed round is
// logged; the next one comes all the same.
template <class Round>
Task<void> Every(std::chrono::steady_clock::duration interval, const char* failure,
                 logger::Logger& log, Round round) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const auto ctx = context::Context::WithTimeout(std::chrono::minutes(1));
    if (auto done = co_await round(ctx); !done)
      log.Errorf("%s: %v", failure, done.error());
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// What the slices run while the process serves, each on its own schedule.
void StartBackgroundWork(boost::asio::io_context& io, const platform::App& app,
                         logger::Logger& log) {
  for (const platform::App::Round& round : app.Rounds()) {
    boost::asio::co_spawn(io, Every(round.interval, round.failure.c_str(), log, round.step),
                          boost::asio::detached);
  }
}

// What the slices run once before the server listens; the first failure stops the start.
Task<Result<>> RunStartSteps(const platform::App& app) {
  for (const platform::App::Step& step : app.StartSteps()) {
    if (auto done = co_await step(context::Context::Background()); !done)
      co_return Fail(done.error());
  }
  co_return Result<>{};
}

}  // namespace

int main() {
  // Signals go to the one waiting thread; block them before any other thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  logger::Logger log(logger::kInfo, stdout);

  auto cfg = config::Load("config.yaml");
  if (!cfg)
    FatalPlain("Failed to load configuration: " + cfg.error().Text());
  auto token_key = config::TokenKey(*cfg);
  if (!token_key)
    FatalPlain("Failed to load configuration: " + token_key.error().Text());
  auto delivery = mail::SenderOptions::From(cfg->mail);
  if (!delivery)
    FatalPlain("Failed to load configuration: " + delivery.error().Text());
  if (auto redis = cfg->redis.Validate(); !redis)
    FatalPlain("Failed to load configuration: " + redis.error().Text());
  auto metrics_at = cfg->metrics.Address();
  if (!metrics_at)
    FatalPlain("Failed to load configuration: " + metrics_at.error().Text());

  boost::asio::io_context io;
  auto db = context::RunSync(io, InitDatabase(*cfg, log, io));
  if (!db)
    FatalPlain("Failed to connect to database: " + db.error().Text());
  if (auto m = context::RunSync(io, RunMigrations(**db, log)); !m) {
    FatalPlain("Failed to run migrations: " + m.error().Text());
  }
  auto replica = OpenReplica(*cfg, *db, log, io);
  const platform::Parts parts(*db, replica, log, *cfg, *token_key);
  ReportMediaStorage(*cfg, log);
  middleware::Middleware mw(parts.Use<service::UserService>(), log, *token_key);
  auto redis = ConnectRedis(cfg->redis, log, io);
  auto assembly = handler::SetupRouter(parts, mw, std::move(redis));
  if (!assembly)
    FatalPlain("Failed to load configuration: " + assembly.error().Text());
  if (auto started = context::RunSync(io, RunStartSteps(*assembly->app)); !started)
    FatalPlain("Failed to start: " + started.error().Text());
  http::ServerOptions opts;
  opts.host = cfg->app.host;
  opts.port = cfg->app.port;
  opts.max_conns_per_address =
      static_cast<unsigned>(std::clamp<int64_t>(cfg->app.max_conns_per_address, 0, 1 << 20));
  opts.body_min_rate =
      static_cast<uint64_t>(std::clamp<int64_t>(cfg->app.body_min_rate, 0, 1 << 30));
  opts.body_rate_window =
      std::chrono::seconds(std::clamp<int64_t>(cfg->app.body_rate_window, 1, 3600));
  // Every client behind a trusted proxy shares its address: the proxy is not capped.
  if (auto proxies = http::TrustedProxies::Parse(cfg->app.trusted_proxies); proxies) {
    opts.exempt = [trusted = std::make_shared<const http::TrustedProxies>(std::move(*proxies))](
                      std::string_view address) { return trusted->Contains(address); };
  }
  opts.stream_min_rate = static_cast<uint64_t>(std::max<int64_t>(cfg->fairness.export_min_rate, 1));
  opts.stream_rate_window = std::chrono::milliseconds(
      std::max<config::Duration>(cfg->fairness.export_rate_window / 1'000'000, 1));
  http::Server server(io, *assembly->router, opts);
  // The figures have a listener of their own, on a thread and context of their own: a scrape
  // never passes through the public port (nor a proxy in front of it), and it is answered while
  // the public port is busy.
  boost::asio::io_context metrics_io;
  std::unique_ptr<http::Server> metrics_server;
  if (const std::optional<config::MetricsConfig::Endpoint>& at = *metrics_at; at.has_value()) {
    http::ServerOptions metrics_opts;
    metrics_opts.host = at->host;
    metrics_opts.port = at->port;
    metrics_opts.threads = 1;
    metrics_opts.max_conns_per_address = 8;
    metrics_server =
        std::make_unique<http::Server>(metrics_io, *assembly->metrics, std::move(metrics_opts));
    if (auto listening = metrics_server->Listen(); !listening)
      log.Fatalf("Failed to start the metrics listener: %v", listening.error());
    log.Infof("Serving metrics on %s", cfg->metrics.listen);
  }
  std::thread metrics_serving([&metrics_server] {
    if (metrics_server)
      metrics_server->Serve();
  });
  StartBackgroundWork(io, *assembly->app, log);
  // The outbox is delivered on a thread of its own: a slow relay never holds an I/O thread.
  std::unique_ptr<mail::Sender> sender;
  if (std::optional<mail::SenderOptions>& options = *delivery; options.has_value()) {
    auto started = mail::Sender::Start(std::move(options.value()), log);
    if (!started)
      FatalPlain("Failed to start mail delivery: " + started.error().Text());
    sender = std::move(*started);
  }

  std::thread serving([&] {
    log.Infof("Starting Kovalta API server on %s:%d", cfg->app.host,
              static_cast<int>(cfg->app.port));
    if (auto listening = server.Listen(); !listening) {
      log.Fatalf("Failed to start server: %v", listening.error());
    }
    server.Serve();
  });

  // Only the first signal counts; later ones stay blocked and change nothing.
  int received = 0;
  sigwait(&signals, &received);

  log.Info("Shutting down server...");
  if (!server.Shutdown(kShutdownDeadline)) {
    log.Fatalf("Server forced to shutdown: %v", std::string("context deadline exceeded"));
  }
  serving.join();
  if (metrics_server && !metrics_server->Shutdown(std::chrono::seconds(5)))
    log.Warn("The metrics listener did not close in time");
  metrics_serving.join();
  if (sender)
    sender->Stop();
  log.Info("Server exited properly");
  return 0;
}
