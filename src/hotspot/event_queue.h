#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zz::hotspot {

// One session change for the dashboards and the client's portal page. The payload is kept as
// a few typed fields and turned into JSON by the worker, so that the clock, which emits one
// event per session every second, pays for one small allocation per event at most.
struct SessionEvent {
  using Value = std::variant<std::int64_t, std::uint64_t, std::string>;
  struct Field {
    const char* key = nullptr;  // a literal
    Value value;
  };
  static constexpr std::size_t kMaxFields = 6;

  SessionEvent() = default;
  explicit SessionEvent(std::string eventName) : name(std::move(eventName)) {}
  SessionEvent&& add(const char* key, Value value) && {
    fields.at(count++) = {key, std::move(value)};
    return std::move(*this);
  }
  // {"mac": ..., ...} in the order the fields were added.
  nlohmann::json payload() const;

  std::string name;  // "session:start", "session:tick", ...
  std::array<Field, kMaxFields> fields{};
  std::size_t count = 0;
};

// A bounded queue with one worker that hands events to a consumer in order. Pushing never
// waits: when the queue is full the event is dropped and push says so.
class EventQueue {
 public:
  using Consumer = std::function<void(SessionEvent&)>;

  EventQueue(std::size_t capacity, Consumer consumer);
  // Closes the queue and waits for the worker to hand out what is left.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  enum class Push { Queued, Full, Closed };
  // Full and Closed: the event was dropped.
  Push push(SessionEvent event);
  // Pushes events in order under one lock and one wake-up. Those from `queued` on were
  // dropped: all of them when the queue is closed, else from the first that found it full.
  struct PushAll {
    std::size_t queued = 0;
    bool closed = false;
  };
  PushAll pushAll(std::vector<SessionEvent>& events);
  // Later pushes are dropped; the worker drains the queue and ends. Idempotent.
  void close();
  std::size_t capacity() const { return capacity_; }
  // Free places right now; only pushes make it smaller.
  std::size_t room() const {
    const std::size_t pending = pending_.load(std::memory_order_relaxed);
    return pending >= capacity_ ? 0 : capacity_ - pending;
  }

 private:
  void run();

  const std::size_t capacity_;
  Consumer consumer_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<SessionEvent> events_;  // guarded by mu_
  // Events pushed and not yet handed to the consumer (queued or in the worker's batch).
  std::atomic<std::size_t> pending_{0};
  bool closed_ = false;              // guarded by mu_
  bool workerWaiting_ = false;       // guarded by mu_
  std::thread worker_;
};

}  // namespace zz::hotspot
