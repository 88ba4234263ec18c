// What every backend's engine shares, apart from the toolkit: the channels between the logic
// and the plug-ins (registrars, method handlers, calls waiting for their reply, listeners), the
// top-level window's delegates, the timers' ids, the callbacks of the next frame, and the
// generation counter that drops work queued before the engine quiesced. A backend derives from
// it and supplies the loop (a later event, a native timer) and the view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/plugin.h"

namespace engine::core {
class EngineCore;
}

struct EnginePluginRegistrar {
  engine::core::EngineCore* engine;
  std::string name;
};

struct EngineReply {
  engine::core::EngineCore* engine;
  std::uint64_t id;
};

namespace engine::core {

class EngineCore : public Runtime {
 public:
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  Surface* surface() const { return surface_; }

  // The plug-ins' side of the channels.
  EnginePluginRegistrar* registrar(const std::string& pluginName);
  void setMethodHandler(const std::string& channel, EngineMethodHandler handler, void* userData);
  // Hands the answer of call id to its caller; an answer nobody waits for any more (answered
  // twice, or the engine quiesced meanwhile) is dropped.
  void reply(std::uint64_t id, ChannelResult result);
  // Delivers an event to the listeners of channel as a later event of the loop.
  void sendEvent(const std::string& channel, std::string method, std::string arguments);
  int addWindowProcDelegate(EngineWindowProcDelegate delegate, void* userData);
  void removeWindowProcDelegate(int id);
  // Offers a message of the top-level window to the delegates in the order they were added;
  // the first that handles it wins.
  bool offerWindowMessage(void* window, unsigned message, uintptr_t wparam, intptr_t lparam,
                          intptr_t* result);
  // The view's native window (QWidget* / HWND), null once it is gone.
  virtual void* nativeView() const = 0;
  // Paints a frame now: on screen when the view shows, else into an image nobody sees.
  virtual void forceRedraw() = 0;

  // Calls fn once after the next frame of the logic's surface was painted.
  void onNextFrame(Callback fn);
  // A frame was painted: the next-frame callbacks run as later events.
  void frameDone();

  // Runtime.
  void post(Callback fn) override { later(std::move(fn)); }
  TimerId startTimer(std::chrono::milliseconds delay, bool repeat, Callback fn) override;
  void cancelTimer(TimerId id) override;
  void invoke(const std::string& channel, const std::string& method,
              const std::string& argumentsJSON, std::function<void(ChannelResult)> done) override;
  int listen(const std::string& channel,
             std::function<void(const std::string&, const std::string&)> listener) override;
  void unlisten(int id) override;
  const std::vector<std::string>& arguments() const override { return arguments_; }

 protected:
  EngineCore() = default;
  ~EngineCore() = default;

  // Ends what runs the logic's code: timers, listeners, posted work not yet run, unanswered
  // calls, next-frame callbacks, the surface. The backend calls it before the logic library's
  // end and again from its destructor (the native timers must still be there to stop).
  void quiesce();
  // Runs fn as a later event of the loop unless the engine quiesced in between.
  void later(Callback fn);
  // The native timer nativeId came due: runs its callback (once for a single shot).
  void timerFired(std::intptr_t nativeId);
  // Forgets the plug-ins' registrars (the backend's destructor, after quiesce).
  void dropRegistrars() { registrars_.clear(); }

  // The backend's loop: fn as a later event; a repeating native timer (its id) and its end.
  virtual void schedule(Callback fn) = 0;
  virtual std::intptr_t startNativeTimer(std::chrono::milliseconds delay) = 0;
  virtual void stopNativeTimer(std::intptr_t nativeId) = 0;

  Surface* surface_ = nullptr;
  std::vector<Callback> frameCallbacks_;

 private:
  struct Timer {
    std::intptr_t nativeId;
    bool repeat;
    Callback fn;
  };
  struct Handler {
    EngineMethodHandler fn;
    void* userData;
  };
  struct Listener {
    std::string channel;
    std::function<void(const std::string&, const std::string&)> fn;
  };
  struct Delegate {
    EngineWindowProcDelegate fn;
    void* userData;
  };

  std::vector<std::string> arguments_;
  std::map<std::string, std::unique_ptr<EnginePluginRegistrar>> registrars_;
  std::map<std::string, Handler> handlers_;
  std::map<std::uint64_t, std::function<void(ChannelResult)>> pending_;
  std::uint64_t nextReply_ = 1;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
  std::map<TimerId, Timer> timers_;
  std::map<std::intptr_t, TimerId> byNativeId_;
  TimerId nextTimer_ = 1;
  std::map<int, Delegate> delegates_;
  int nextDelegate_ = 1;
  // Raised by quiesce: work posted before it is dropped when it comes due.
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace engine::core
