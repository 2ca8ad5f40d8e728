#pragma once

#include <functional>

namespace tandrel::async {

using Task = std::function<void()>;

// Queues work to run soon on the main context, in order, after the current
// call stack has unwound. Awaiters are resumed from here, never from inside
// the call that completed their future. Main thread only.
void scheduleMicrotask(Task task);

// Runs queued microtasks (and those they queue) until none is left.
void drainMicrotasks();

// True when microtasks are waiting.
bool hasPendingMicrotasks();

// Runs fn on the main context from any thread (used to hand results of
// background work back to the loop).
void postToMainContext(Task task);

}  // namespace tandrel::async
