/*
 * Passes the engine's latest progress from its thread to a JavaScript callback at a limited rate.
 * report overwrites one shared record, tick queues a wake-up without data, and deliver reads
 * whatever the record holds by then, so reports in between are dropped. `mu` guards the record and
 * the `queued` and `finished` flags. The order is open, a ProgressTicker around the engine's run,
 * then close once the ticker is gone, because tick still uses the thread-safe function that close
 * releases.
 */
#include "binding/progress_relay.h"

#include <chrono>
#include <memory>
#include <new>
#include <system_error>

namespace bzdelta::binding {
namespace {

// The least time between two progress calls queued for the JavaScript thread.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

napi_value do_nothing(napi_env /*env*/, napi_callback_info /*info*/) { return nullptr; }

// JavaScript thread: the ticker's call. `probe` is the thread-safe
// function's own function, do_nothing.
void call_progress(napi_env env, napi_value probe, void* context, void* /*data*/) {
  auto* relay = static_cast<ProgressRelay*>(context);
  // `env` is null when the queue is emptied during teardown. A call queued before close may also
  // arrive after it, when the token and the callback reference are gone.
  if (env == nullptr || relay->settled) return;
  if (relay->javascript_runs(env, probe)) relay->deliver(env);
}

void finalize_relay(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<ProgressRelay*>(data);
}

}  // namespace

// The fields change under one lock, so deliver cannot pair one report's phase with another's
// counts.
void ProgressRelay::report(ProgressPhase p, std::uint64_t d, std::uint64_t t) {
  std::lock_guard<std::mutex> lock(mu);
  phase = p;
  done = d;
  total = t;
  ++sequence;
}

void ProgressRelay::tick() {
  std::unique_lock<std::mutex> lock(mu);
  while (!finished) {
    // Waiting releases `mu`, so report and deliver can go on; true means finished, false that the
    // interval passed.
    if (wake.wait_for(lock, kProgressInterval, [this] { return finished; })) break;
    // If the JavaScript thread is busy for 200 ms, about four ticks pass but just one call waits
    // in the queue.
    if (queued) continue;
    // Set before the call is sent: deliver may run and clear the flag before this thread has the
    // lock again, and setting it afterwards would undo that and stop further calls.
    queued = true;
    lock.unlock();
    const bool sent =
        napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking) == napi_ok;
    lock.lock();
    // No call is on its way to clear the flag, so it is cleared here for the next tick to try
    // again.
    if (!sent) queued = false;
  }
}

void ProgressRelay::finish() {
  {
    // Changing the flag under the lock keeps tick from missing the wake-up between its check and
    // its sleep.
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
  }
  wake.notify_all();
}

bool ProgressRelay::javascript_runs(napi_env env, napi_value probe) {
  napi_value undefined = nullptr, ignored = nullptr;
  if (probe != nullptr && napi_get_undefined(env, &undefined) == napi_ok &&
      napi_call_function(env, undefined, probe, 0, nullptr, &ignored) == napi_ok) {
    return true;
  }
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    (void)napi_get_and_clear_last_exception(env, &exception);
  }
  if (token != nullptr) token->cancel();
  return false;
}

void ProgressRelay::deliver(napi_env env) {
  ProgressPhase p;
  std::uint64_t d, t, s;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared before the callback runs, so the ticker can queue the next call meanwhile. The lock
    // covers the copying only; a slow callback does not hold up report.
    queued = false;
    p = phase;
    d = done;
    t = total;
    s = sequence;
  }
  // Both numbers start at 0, so nothing is delivered before the first report. With delivered at 5
  // and sequence at 7, one call carries report 7.
  if (settled || threw || s == delivered || on_progress == nullptr) return;
  napi_value callback = nullptr;
  if (napi_get_reference_value(env, on_progress, &callback) != napi_ok) return;
  // Marked before the object is built, so a report that fails below is not tried again.
  delivered = s;
  napi_value object = nullptr, name = nullptr, done_value = nullptr, total_value = nullptr;
  napi_value undefined = nullptr, ignored = nullptr;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_create_string_utf8(env, phase_name(p), NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_double(env, static_cast<double>(d), &done_value) != napi_ok ||
      napi_create_double(env, static_cast<double>(t), &total_value) != napi_ok ||
      napi_set_named_property(env, object, "phase", name) != napi_ok ||
      napi_set_named_property(env, object, "done", done_value) != napi_ok ||
      napi_set_named_property(env, object, "total", total_value) != napi_ok ||
      napi_get_undefined(env, &undefined) != napi_ok) {
    return;
  }
  if (napi_call_function(env, undefined, callback, 1, &object, &ignored) == napi_ok) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return;
  // Once `threw` is set, the callback is not called again; the task is cancelled even if the value
  // could not be held.
  threw = thrown.hold(env, exception);
  if (token != nullptr) token->cancel();
}

JsResult<ProgressRelay*> ProgressRelay::open(napi_env env, CancelToken* token,
                                             napi_value on_progress,
                                             std::string (*failure)(const char* step)) {
  auto relay = std::make_unique<ProgressRelay>();
  relay->token = token;
  napi_value name = nullptr;
  BZDELTA_TRY(check(napi_create_string_utf8(env, "bzdelta progress", NAPI_AUTO_LENGTH, &name),
                    failure("Create string failed")));
  napi_value probe = nullptr;
  BZDELTA_TRY(
      check(napi_create_function(env, "probe", NAPI_AUTO_LENGTH, do_nothing, nullptr, &probe),
            failure("Create function failed")));
  if (on_progress != nullptr) {
    BZDELTA_TRY(check(napi_create_reference(env, on_progress, 1, &relay->on_progress),
                      failure("Create progress reference failed")));
  }
  // The queue has no size limit of its own (0); `queued` keeps it short. The 1 is the single use
  // that close releases.
  napi_status made =
      napi_create_threadsafe_function(env, probe, nullptr, name, 0, 1, relay.get(), finalize_relay,
                                      relay.get(), call_progress, &relay->tsfn);
  if (made != napi_ok) {
    // The relay was not taken over, so its reference is deleted here and the unique_ptr frees the
    // relay itself.
    if (relay->on_progress != nullptr) (void)napi_delete_reference(env, relay->on_progress);
    return Err(Error(status_from_napi(made), failure("Create threadsafe function failed")));
  }
  return relay.release();  // the thread-safe function owns it
}

void ProgressRelay::close(napi_env env) {
  // Must come first: once `settled` is set or the reference is gone, deliver would drop the last
  // report.
  deliver(env);
  settled = true;
  token = nullptr;
  if (on_progress != nullptr) (void)napi_delete_reference(env, on_progress);
  on_progress = nullptr;
  (void)napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

ProgressTicker::ProgressTicker(ProgressRelay& relay) : relay_(relay) {
  try {
    ProgressRelay* ticked = &relay;
    thread_ = std::thread([ticked] { ticked->tick(); });
  } catch (const std::system_error&) {
    // No ticker: the task runs the same, with neither progress calls before
    // the end nor the teardown check.
  } catch (const std::bad_alloc&) {
    // The same.
  }
}

ProgressTicker::~ProgressTicker() {
  // finish has to precede join, or join would wait for a loop that does not end.
  relay_.finish();
  if (thread_.joinable()) thread_.join();
}

}  // namespace bzdelta::binding
