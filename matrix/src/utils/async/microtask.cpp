/*
 * Keeps one FIFO of tasks for the whole process and empties it from a one-shot GLib idle source. A
 * task queued while nothing is armed or draining arms that source, and a task queued during a
 * drain is picked up by the loop already running. Posting to the main context bypasses the queue
 * and gives each task its own source.
 */
#include "matrix/src/utils/async/microtask.hpp"

#include <glib.h>

#include <deque>

namespace tandrel::async {
namespace {

struct Queue {
  std::deque<Task> tasks;
  bool sourceArmed = false;
  bool draining = false;
};

Queue& queue() {
  static Queue instance;
  return instance;
}

gboolean drainFromSource(gpointer) {
  // This source is removed on return, so the next task queued outside a drain has to arm a new
  // one.
  queue().sourceArmed = false;
  drainMicrotasks();
  return G_SOURCE_REMOVE;
}

}  // namespace

void scheduleMicrotask(Task task) {
  auto& q = queue();
  q.tasks.push_back(std::move(task));
  if (!q.sourceArmed && !q.draining) {
    q.sourceArmed = true;
    g_idle_add_full(G_PRIORITY_HIGH, drainFromSource, nullptr, nullptr);
  }
}

void drainMicrotasks() {
  auto& q = queue();
  if (q.draining) return;  // never re-entrantly
  q.draining = true;
  // Clears the flag even when a task throws; left set, it would turn later drains into no-ops.
  struct Reset {
    Queue& q;
    ~Reset() { q.draining = false; }
  } reset{q};
  while (!q.tasks.empty()) {
    // Taken off the queue before it runs, so a task that throws is not run again.
    Task task = std::move(q.tasks.front());
    q.tasks.pop_front();
    task();
  }
}

bool hasPendingMicrotasks() { return !queue().tasks.empty(); }

void postToMainContext(Task task) {
  // Always through a source, even from the main thread, so the task never
  // runs inside the caller.
  auto* heap = new Task(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace tandrel::async
