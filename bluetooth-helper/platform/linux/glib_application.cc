#include "platform/linux/glib_application.h"

#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vesk::bluetooth {
namespace {

using Work = std::function<void()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) {
  delete static_cast<Work*>(data);
}

// Attaching a source is thread-safe; sources of equal priority are
// dispatched in the order they were attached.
void attach(GSource* source, Work work) {
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Work(std::move(work)), destroyWork);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Rounded up: a timer must never fire before its delay has passed.
guint milliseconds(double seconds) {
  return static_cast<guint>(std::ceil(std::max(seconds, 0.0) * 1000.0));
}

gboolean quitLoop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

using MessageSink = std::function<void(std::string_view line)>;

GLogWriterOutput writeMessage(GLogLevelFlags level, const GLogField* fields, gsize count,
                              gpointer data) {
  // Debug messages stay off unless G_MESSAGES_DEBUG asks for them, as with
  // GLib's own writer.
  if (g_log_writer_default_would_drop(level, nullptr)) return G_LOG_WRITER_HANDLED;
  gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
  std::string line(text);
  g_free(text);
  line.push_back('\n');
  (*static_cast<MessageSink*>(data))(line);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void routeGlibMessages(std::function<void(std::string_view line)> sink) {
  // Lives as long as the process: GLib may log from any thread until the end.
  g_log_set_writer_func(writeMessage, new MessageSink(std::move(sink)), nullptr);
}

void GlibApplication::run() {
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

void GlibApplication::runFor(double seconds) {
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  // The timeout is the only way out of this loop, and it removes itself.
  g_timeout_add(milliseconds(seconds), quitLoop, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

void GlibApplication::terminate() {
  if (beforeExit_) beforeExit_();
  _exit(0);
}

void GlibApplication::async(std::function<void()> work) {
  attach(g_idle_source_new(), std::move(work));
}

void GlibApplication::asyncAfter(double seconds, std::function<void()> work) {
  attach(g_timeout_source_new(milliseconds(seconds)), std::move(work));
}

double GlibApplication::uptime() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // fails only for an unknown clock
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace vesk::bluetooth
