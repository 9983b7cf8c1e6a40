// A race of ours on purpose, one side under a GLib callback: a thread of
// ours and an idle callback that g_main_loop_run dispatches both increment
// one int, with nothing between them. The ThreadSanitizer stage must report
// it (glib_race_test.sh); its settings hide nothing of ours that runs under
// GLib's frames.
#include <glib.h>

#include <thread>

namespace {

int counter = 0;  // both sides, unguarded on purpose
GMainLoop* loop = nullptr;

gboolean bump_from_idle(gpointer) {
  ++counter;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

void bump_from_thread() { ++counter; }

}  // namespace

int main() {
  loop = g_main_loop_new(nullptr, FALSE);
  std::thread other(bump_from_thread);
  g_idle_add(bump_from_idle, nullptr);
  g_main_loop_run(loop);
  other.join();
  g_main_loop_unref(loop);
  return 0;
}
