// SPDX-License-Identifier: MIT
// The floor for the launcher's cold start: the smallest WebKitGTK window,
// loading an empty page, that reports its first paint like the launcher's
// harness does ({"painted_ns": CLOCK_MONOTONIC} on standard output). It
// draws the way the launcher's window draws on the machine.

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "host/gtk_window_host.h"

static void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("{\"painted_ns\":%lld}\n", now.tv_sec * 1'000'000'000LL + now.tv_nsec);
  std::fflush(stdout);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  WebKitUserScript* probe = webkit_user_script_new(
      "requestAnimationFrame(() => requestAnimationFrame(() => "
      "window.webkit.messageHandlers.painted.postMessage(1)));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, probe);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 560);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  if (!tolmo::host::has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
