// Linked into the GTK programs of sanitized builds. Font caches, and what
// shared libraries allocate as they load (GLib's first quark block, dropped
// when the table grows), live until the process ends; full allocation stacks
// let the loader's frames show.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:ld-linux-x86-64.so.2\n";
}
