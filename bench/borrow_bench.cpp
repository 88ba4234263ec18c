// Load and timing for borrowing, driven by bench/borrow.sh. Three modes:
//
//   borrow_bench cycles HOST:PORT PG_URL TEACHER_TOKEN ADMIN_TOKEN CONNECTIONS SECONDS
//     CONNECTIONS threads, each with one keep-alive connection, run the whole cycle again and
//     again: POST /borrows (the teacher) of one item, then as the lab administrator
//     /approve, /lend and /return "intact". Every cycle takes an item never borrowed before
//     (in stock, code starting "CYC-"). After one second of warm-up it counts SECONDS.
//     Prints "cycles/s requests/s errors cycles-in-all" (the last with the warm-up and the
//     cycles that end after the run) and then one line per step "step p50-ms p99-ms".
//
//   borrow_bench submit HOST:PORT PG_URL TEACHER_TOKEN RUNS
//     RUNS submissions of 1 item and RUNS of 50 items, alternated so that a drift of the
//     machine weighs on both alike, one at a time on one connection, each on items never
//     borrowed before ("LOT-"). Prints "size median-ms p99-ms mean-ms" for 1 and for 50.
//
//   borrow_bench sweep PG_URL REDIS_ADDR
//     Runs the server's own overdue pass (Server::markOverdue) over the database as it is,
//     then a second due pass on a new Server (so the pass is not skipped as too early), and
//     prints per pass its time and the overdue orders and overdue alerts before and after.
//
// Only whole answers count: a request that gets no answer or not 200 is an error, printed
// once to standard error with its body.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "httpserver/server.h"
#include "redis/redis.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = std::chrono::seconds(1);

struct Item {
  std::int64_t id;
  std::string code;
};

// Items of the given code prefix that are in stock and on no order yet, by id.
std::vector<Item> freshItems(db::Pool& pool, const std::string& prefix) {
  auto rows = pool.query(
      "SELECT i.id, i.code FROM specimen_item i WHERE i.code LIKE $1 AND i.status = 'in_stock' "
      "AND NOT EXISTS (SELECT 1 FROM borrow_order_item oi WHERE oi.item_id = i.id) "
      "ORDER BY i.id",
      prefix + "%");
  std::vector<Item> items;
  if (!rows) {
    std::fprintf(stderr, "reading the items failed: %s\n", rows.error().message.c_str());
    return items;
  }
  for (int i = 0; i < rows->size(); ++i) items.push_back({rows->int64(i, 0), rows->text(i, 1)});
  return items;
}

// One keep-alive connection; a failed exchange drops it and the next one connects again.
class Client {
 public:
  Client(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

  // Status and body of one JSON POST; status 0 when no answer came.
  std::pair<int, std::string> post(const std::string& target, const std::string& token,
                                   const std::string& body) {
    beast::error_code ec;
    if (!connected_) {
      tcp::resolver resolver(io_);
      auto addresses = resolver.resolve(host_, port_, ec);
      if (!ec) stream_.connect(addresses, ec);
      if (ec) return {0, "connect: " + ec.message()};
      connected_ = true;
    }
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, host_);
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::response<http::string_body> res;
    http::write(stream_, req, ec);
    if (!ec) http::read(stream_, buffer_, res, ec);
    if (ec) {
      stream_.socket().close(ec);
      connected_ = false;
      return {0, "exchange: " + ec.message()};
    }
    if (!res.keep_alive()) {
      stream_.socket().close(ec);
      connected_ = false;
    }
    return {res.result_int(), std::move(res.body())};
  }

 private:
  std::string host_, port_;
  boost::asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

std::once_flag reported;

// True for a 200 answer; the first failure of the run is shown.
bool ok(const std::pair<int, std::string>& answer, const char* step) {
  if (answer.first == 200) return true;
  std::call_once(reported, [&] {
    std::fprintf(stderr, "%s answered %d: %s\n", step, answer.first, answer.second.c_str());
  });
  return false;
}

// The order id of a submission's answer; 0 when there is none.
std::int64_t orderID(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer()) return 0;
  return j["id"].get<std::int64_t>();
}

double percentileMs(std::vector<std::uint32_t>& us, int pct) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, us.size() * pct / 100)] / 1000.0;
}

std::pair<std::string, std::string> splitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  return {address.substr(0, colon), address.substr(colon + 1)};
}

constexpr std::array<const char*, 4> kSteps{"apply", "approve", "lend", "return"};

int cycles(char** argv) {
  auto [host, port] = splitAddress(argv[2]);
  auto pool = db::Pool::open(argv[3], 1);
  if (!pool) {
    std::fprintf(stderr, "postgres: %s\n", pool.error().message.c_str());
    return 1;
  }
  std::string teacher = argv[4], admin = argv[5];
  int connections = std::atoi(argv[6]);
  auto seconds = std::chrono::seconds(std::atoi(argv[7]));
  auto items = freshItems(**pool, "CYC-");

  std::atomic<std::size_t> next{0};
  std::atomic<bool> ranOut{false};
  std::atomic<long> cyclesDone{0}, requestsDone{0}, errors{0}, cyclesAll{0};
  // Per thread and step, microseconds.
  std::vector<std::array<std::vector<std::uint32_t>, 4>> latencies(connections);
  auto start = Clock::now() + std::chrono::milliseconds(100);
  auto measureFrom = start + kWarmUp;
  auto until = measureFrom + seconds;

  std::vector<std::thread> workers;
  for (int t = 0; t < connections; ++t) {
    workers.emplace_back([&, t] {
      Client client(host, port);
      auto& mine = latencies[t];
      std::this_thread::sleep_until(start);
      while (Clock::now() < until) {
        auto n = next++;
        if (n >= items.size()) {
          ranOut = true;
          return;
        }
        const auto& item = items[n];
        std::int64_t order = 0;
        std::string base;
        // One step: sends, times and counts it; false ends the cycle.
        auto step = [&](int s, const std::string& target, const std::string& token,
                        const std::string& body) {
          auto began = Clock::now();
          auto answer = client.post(target, token, body);
          auto ended = Clock::now();
          if (!ok(answer, kSteps[s])) {
            if (ended >= measureFrom && ended < until) errors++;
            return false;
          }
          if (s == 0) order = orderID(answer.second);
          if (ended >= measureFrom && ended < until) {
            requestsDone++;
            if (began >= measureFrom) {
              mine[s].push_back(static_cast<std::uint32_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(ended - began).count()));
            }
          }
          return true;
        };
        auto code = nlohmann::json(item.code).dump();
        if (!step(0, "/api/v1/borrows", teacher,
                  "{\"item_ids\":[" + std::to_string(item.id) + "],\"purpose\":\"课堂观察\"}") ||
            order == 0)
          continue;
        base = "/api/v1/borrows/" + std::to_string(order);
        if (!step(1, base + "/approve", admin, R"({"result":"approved","comment":""})") ||
            !step(2, base + "/lend", admin, "{\"code\":" + code + "}") ||
            !step(3, base + "/return", admin, "{\"code\":" + code + ",\"result\":\"intact\"}"))
          continue;
        auto ended = Clock::now();
        cyclesAll++;
        if (ended >= measureFrom && ended < until) cyclesDone++;
      }
    });
  }
  for (auto& w : workers) w.join();
  if (ranOut) {
    std::fprintf(stderr, "the %zu fresh items ran out before the run ended: figures are low\n",
                 items.size());
  }

  double secs = static_cast<double>(seconds.count());
  std::printf("%.1f %.1f %ld %ld\n", cyclesDone / secs, requestsDone / secs, errors.load(),
              cyclesAll.load());
  for (std::size_t s = 0; s < kSteps.size(); ++s) {
    std::vector<std::uint32_t> all;
    for (auto& per : latencies) all.insert(all.end(), per[s].begin(), per[s].end());
    double p50 = percentileMs(all, 50), p99 = percentileMs(all, 99);
    std::printf("%s %.2f %.2f\n", kSteps[s], p50, p99);
  }
  return 0;
}

int submit(char** argv) {
  auto [host, port] = splitAddress(argv[2]);
  auto pool = db::Pool::open(argv[3], 1);
  if (!pool) {
    std::fprintf(stderr, "postgres: %s\n", pool.error().message.c_str());
    return 1;
  }
  std::string teacher = argv[4];
  int runs = std::atoi(argv[5]);
  constexpr std::array<std::size_t, 2> kSizes{1, 50};
  auto items = freshItems(**pool, "LOT-");
  // One warm-up submission of each size, then the runs.
  std::size_t needed = (runs + 1) * (kSizes[0] + kSizes[1]);
  if (items.size() < needed) {
    std::fprintf(stderr, "%zu fresh items, %zu needed\n", items.size(), needed);
    return 1;
  }

  Client client(host, port);
  std::size_t next = 0;
  std::array<std::vector<std::uint32_t>, 2> latencies;
  for (int r = 0; r <= runs; ++r) {
    for (std::size_t k = 0; k < kSizes.size(); ++k) {
      std::string ids;
      for (std::size_t i = 0; i < kSizes[k]; ++i) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(items[next++].id);
      }
      auto began = Clock::now();
      auto answer = client.post("/api/v1/borrows", teacher,
                                "{\"item_ids\":[" + ids + "],\"purpose\":\"课堂观察\"}");
      auto ended = Clock::now();
      if (!ok(answer, "apply")) return 1;
      if (r > 0) {
        latencies[k].push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(ended - began).count()));
      }
    }
  }
  for (std::size_t k = 0; k < kSizes.size(); ++k) {
    auto& v = latencies[k];
    double sum = 0;
    for (auto us : v) sum += us / 1000.0;
    double mean = sum / static_cast<double>(v.size());
    double p50 = percentileMs(v, 50), p99 = percentileMs(v, 99);
    std::printf("%zu %.2f %.2f %.2f\n", kSizes[k], p50, p99, mean);
  }
  return 0;
}

int sweep(char** argv) {
  auto pool = db::Pool::open(argv[2]);
  if (!pool) {
    std::fprintf(stderr, "postgres: %s\n", pool.error().message.c_str());
    return 1;
  }
  redis::Client rdb(argv[3], "");
  config::Config cfg;
  cfg.JWTSecret = "borrow-bench-secret-0123456789abcdef";

  // Overdue orders, and overdue alerts filed for orders that are overdue now.
  auto counts = [&]() -> std::pair<std::int64_t, std::int64_t> {
    auto row = (*pool)->queryRow(
        "SELECT (SELECT count(*) FROM borrow_order WHERE status = 'overdue'), "
        "(SELECT count(*) FROM alert_record a JOIN borrow_order o ON o.id = a.ref_id "
        "WHERE a.alert_type = 'overdue' AND a.ref_type = 'borrow_order' "
        "AND o.status = 'overdue')");
    if (!row) return {-1, -1};
    return {row->int64(0, 0), row->int64(0, 1)};
  };
  for (int pass = 1; pass <= 2; ++pass) {
    // A new Server has no last pass, so its first pass is due.
    auto server = httpserver::New(cfg, **pool, rdb);
    auto [ordersBefore, alertsBefore] = counts();
    auto began = Clock::now();
    server->markOverdue();
    auto ended = Clock::now();
    auto [ordersAfter, alertsAfter] = counts();
    std::printf("%d %.1f %lld %lld %lld %lld\n", pass,
                std::chrono::duration<double, std::milli>(ended - began).count(),
                static_cast<long long>(ordersBefore), static_cast<long long>(ordersAfter),
                static_cast<long long>(alertsBefore), static_cast<long long>(alertsAfter));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cycles" && argc == 8) return cycles(argv);
  if (mode == "submit" && argc == 6) return submit(argv);
  if (mode == "sweep" && argc == 4) return sweep(argv);
  std::fprintf(stderr,
               "usage: %s cycles HOST:PORT PG_URL TEACHER_TOKEN ADMIN_TOKEN CONNECTIONS SECONDS\n"
               "       %s submit HOST:PORT PG_URL TEACHER_TOKEN RUNS\n"
               "       %s sweep PG_URL REDIS_ADDR\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
