#include "common/call_context.h"

namespace bzdelta {

namespace {
thread_local CallContext current;
}  // namespace

const CallContext& current_call() noexcept { return current; }

CallScope::CallScope(const CallContext& context) noexcept : saved_(current) { current = context; }

CallScope::~CallScope() { current = saved_; }

}  // namespace bzdelta
