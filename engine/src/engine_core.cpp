#include "engine_core.h"

#include <utility>

namespace engine::core {

void EngineCore::quiesce() {
  ++generation_;
  surface_ = nullptr;
  for (auto& [id, timer] : timers_) stopNativeTimer(timer.nativeId);
  timers_.clear();
  byNativeId_.clear();
  listeners_.clear();
  pending_.clear();
  frameCallbacks_.clear();
}

void EngineCore::later(Callback fn) {
  schedule([this, generation = generation_.load(), fn = std::move(fn)] {
    if (generation == generation_.load()) fn();
  });
}

EnginePluginRegistrar* EngineCore::registrar(const std::string& pluginName) {
  auto& slot = registrars_[pluginName];
  if (!slot) slot = std::make_unique<EnginePluginRegistrar>(this, pluginName);
  return slot.get();
}

void EngineCore::setMethodHandler(const std::string& channel, EngineMethodHandler handler,
                                  void* userData) {
  if (handler == nullptr) {
    handlers_.erase(channel);
  } else {
    handlers_[channel] = {handler, userData};
  }
}

void EngineCore::reply(std::uint64_t id, ChannelResult result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto done = std::move(it->second);
  pending_.erase(it);
  if (done) done(std::move(result));
}

void EngineCore::sendEvent(const std::string& channel, std::string method, std::string arguments) {
  later([this, channel, method = std::move(method), arguments = std::move(arguments)] {
    // A listener may add or remove listeners: walk the ids present now, skipping removed ones.
    std::vector<int> ids;
    for (const auto& [id, l] : listeners_)
      if (l.channel == channel) ids.push_back(id);
    for (int id : ids) {
      auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;
      auto fn = it->second.fn;
      fn(method, arguments);
    }
  });
}

int EngineCore::addWindowProcDelegate(EngineWindowProcDelegate delegate, void* userData) {
  const int id = nextDelegate_++;
  if (delegate != nullptr) delegates_[id] = {delegate, userData};
  return id;
}

void EngineCore::removeWindowProcDelegate(int id) { delegates_.erase(id); }

bool EngineCore::offerWindowMessage(void* window, unsigned message, uintptr_t wparam,
                                    intptr_t lparam, intptr_t* result) {
  // A delegate may remove itself or others while it runs: walk the ids present now.
  std::vector<int> ids;
  for (const auto& [id, d] : delegates_) ids.push_back(id);
  for (int id : ids) {
    auto it = delegates_.find(id);
    if (it == delegates_.end()) continue;
    const Delegate d = it->second;
    intptr_t answer = 0;
    if (d.fn(window, message, wparam, lparam, &answer, d.userData)) {
      if (result != nullptr) *result = answer;
      return true;
    }
  }
  return false;
}

void EngineCore::onNextFrame(Callback fn) { frameCallbacks_.push_back(std::move(fn)); }

void EngineCore::frameDone() {
  // Only a frame of the logic's own makes the window worth showing: before the logic has set
  // its surface there is nothing but the blank, and a launcher that ends at once (a second
  // one) must never flash an empty window.
  if (surface_ == nullptr) return;
  for (auto& fn : frameCallbacks_) later(std::move(fn));
  frameCallbacks_.clear();
}

TimerId EngineCore::startTimer(std::chrono::milliseconds delay, bool repeat, Callback fn) {
  const std::intptr_t nativeId = startNativeTimer(delay);
  const TimerId id = nextTimer_++;
  timers_[id] = {nativeId, repeat, std::move(fn)};
  byNativeId_[nativeId] = id;
  return id;
}

void EngineCore::cancelTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  stopNativeTimer(it->second.nativeId);
  byNativeId_.erase(it->second.nativeId);
  timers_.erase(it);
}

void EngineCore::timerFired(std::intptr_t nativeId) {
  auto byNative = byNativeId_.find(nativeId);
  if (byNative == byNativeId_.end()) return;
  const TimerId id = byNative->second;
  auto it = timers_.find(id);
  // The callback may cancel its own timer or start others: it runs from a copy.
  Callback fn = it->second.fn;
  if (!it->second.repeat) cancelTimer(id);
  fn();
}

void EngineCore::invoke(const std::string& channel, const std::string& method,
                        const std::string& argumentsJSON, std::function<void(ChannelResult)> done) {
  const std::uint64_t id = nextReply_++;
  pending_[id] = std::move(done);
  later([this, id, channel, method, argumentsJSON] {
    auto handler = handlers_.find(channel);
    if (handler == handlers_.end()) {
      reply(id, std::unexpected(
                    ChannelError{"missing-plugin", "no plug-in handles the channel " + channel}));
      return;
    }
    // The reply object lives until the plug-in answers through it.
    auto* r = new EngineReply{this, id};
    const Handler h = handler->second;
    h.fn(method.c_str(), argumentsJSON.empty() ? "null" : argumentsJSON.c_str(), r, h.userData);
  });
}

int EngineCore::listen(const std::string& channel,
                       std::function<void(const std::string&, const std::string&)> listener) {
  const int id = nextListener_++;
  listeners_[id] = {channel, std::move(listener)};
  return id;
}

void EngineCore::unlisten(int id) { listeners_.erase(id); }

}  // namespace engine::core
