// tervik-ui's window (GTK 3 with WebKitGTK) and its tray icon (AppIndicator). Compiled into tervik-ui only
// when the build finds those packages. All of it runs on the GTK main thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "client/app_icon.hpp"
#include "client/desktop_shell.hpp"
#include "client/web_data_folder.hpp"

namespace tervik::client {
namespace {

constexpr int kWidth = 1100, kHeight = 680, kMinWidth = 880, kMinHeight = 600;
// The page's own background, painted by the view from its first frame so the window never shows a blank,
// light area while the page loads.
constexpr GdkRGBA kPageBackground{8 / 255.0, 13 / 255.0, 25 / 255.0, 1.0};

// The tray reads its image from a folder of icons by name: a private folder holds the embedded PNG for as long
// as the tray lives.
class TrayIconFolder {
 public:
  TrayIconFolder() {
    GError* error = nullptr;
    gchar* made = g_dir_make_tmp("tervik-ui-icon-XXXXXX", &error);
    if (made == nullptr) {
      g_clear_error(&error);
      return;
    }
    folder_ = made;
    g_free(made);
    const auto png = client::app_icon_png();
    const std::string file = (folder_ / (std::string(client::kAppIconName) + ".png")).string();
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(png.data()), static_cast<gssize>(png.size()),
                             &error)) {
      g_clear_error(&error);
      remove();
    }
  }
  ~TrayIconFolder() { remove(); }
  TrayIconFolder(const TrayIconFolder&) = delete;
  TrayIconFolder& operator=(const TrayIconFolder&) = delete;
  [[nodiscard]] bool ready() const { return !folder_.empty(); }
  /// The PNG's absolute path, which the tray takes in place of a theme icon's name.
  [[nodiscard]] std::string file() const { return (folder_ / (std::string(client::kAppIconName) + ".png")).string(); }

 private:
  void remove() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
  std::filesystem::path folder_;
};

struct Shell {
  GtkWidget* window = nullptr;
  GtkWidget* quit_item = nullptr;
  AppIndicator* indicator = nullptr;
  TrayIconFolder tray_icon;
};

// The embedded icon as an image; null when it cannot be decoded (the window and tray then go without).
GdkPixbuf* load_app_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const auto png = client::app_icon_png();
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon != nullptr) g_object_ref(icon);
  g_object_unref(loader);
  return icon;
}

void announce(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void show_main_window(Shell& shell) {
  if (shell.window == nullptr) return;
  gtk_widget_show(shell.window);
  gtk_window_deiconify(GTK_WINDOW(shell.window));
  gtk_window_present(GTK_WINDOW(shell.window));
}

// A close only hides: the tray keeps the program and the page's state alive until "Sair".
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

void on_map(GtkWidget*, GdkEvent*, gpointer) {
  announce("window shown");
}
gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer) {
  announce("window hidden");
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) announce("page loaded");
}

void on_open(GtkMenuItem*, gpointer data) {
  show_main_window(*static_cast<Shell*>(data));
}
void on_quit(GtkMenuItem*, gpointer) {
  gtk_main_quit();
}

gboolean on_stop_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}
gboolean on_pick_quit_for_test(gpointer data) {
  gtk_menu_item_activate(GTK_MENU_ITEM(static_cast<Shell*>(data)->quit_item));
  return G_SOURCE_CONTINUE;
}
gboolean on_close_for_test(gpointer data) {
  gtk_window_close(GTK_WINDOW(static_cast<Shell*>(data)->window));
  return G_SOURCE_CONTINUE;
}

WebKitWebContext* make_context(const DesktopShellOptions& options) {
  if (!options.data_folder) return webkit_web_context_new();
  const std::string data = (*options.data_folder / kProfileDataFolder).string();
  const std::string cache = (*options.data_folder / kProfileCacheFolder).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// The window itself is painted in the page's background too, for the frames before the view draws.
void paint_page_background(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, "window, window > * { background-color: #080d19; }", -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

void build_window(Shell& shell, const DesktopShellOptions& options) {
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  paint_page_background(shell.window);
  gtk_window_set_title(GTK_WINDOW(shell.window), "Halvora");
  gtk_window_set_default_size(GTK_WINDOW(shell.window), kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = load_app_icon()) {
    gtk_window_set_icon(GTK_WINDOW(shell.window), icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  WebKitWebContext* context = make_context(options);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kPageBackground);
  gtk_container_add(GTK_CONTAINER(shell.window), view);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(shell.window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(shell.window, "unmap-event", G_CALLBACK(on_unmap), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.page_url.c_str());
  gtk_widget_show_all(shell.window);
}

void build_tray(Shell& shell) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Abrir Halvora");
  shell.quit_item = gtk_menu_item_new_with_label("Sair");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), shell.quit_item);
  g_signal_connect(open, "activate", G_CALLBACK(on_open), &shell);
  g_signal_connect(shell.quit_item, "activate", G_CALLBACK(on_quit), nullptr);
  gtk_widget_show_all(menu);
  // The image is the application icon: our own copy of it, else the installed theme's by the same name.
  const std::string icon = shell.tray_icon.ready() ? shell.tray_icon.file() : std::string(client::kAppIconName);
  shell.indicator = app_indicator_new("tervik-ui", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(shell.indicator, "Halvora");
  app_indicator_set_menu(shell.indicator, GTK_MENU(menu));
  // AppIndicator hosts open the menu on a left click; the middle click is the one we can bind to "open".
  app_indicator_set_secondary_activate_target(shell.indicator, open);
  app_indicator_set_status(shell.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace

int run_desktop_shell(int& argc, char**& argv, const DesktopShellOptions& options) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Falha ao iniciar Halvora: no display\n");
    return 1;
  }
  Shell shell;
  build_window(shell, options);
  build_tray(shell);
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  if (options.test_hooks) {
    g_unix_signal_add(SIGUSR1, on_pick_quit_for_test, &shell);
    g_unix_signal_add(SIGUSR2, on_close_for_test, &shell);
  }
  gtk_main();
  return 0;
}

}  // namespace tervik::client
