// The tray: an Ayatana AppIndicator with a GtkMenu. Without a StatusNotifier
// host it falls back to an XEmbed icon, or shows nothing; neither fails.
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/shell/gtk/app_gtk.h"

namespace shell::gtk {

// Owns the indicator, the menu and the folder holding the icon picture; it is created only by
// create_tray and kept in tray_ once every step has succeeded.
struct GtkApp::Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string icon_dir;
    // Copied from TraySpec::on_menu; when it is empty, a menu click does nothing.
    std::function<void(App&, const std::string&)> on_menu;
    GtkApp* app = nullptr;

    // Drops the indicator before the menu it shows, then removes the icon folder; the error_code
    // overload keeps a failed removal from throwing out of a destructor.
    ~Tray() {
        if (indicator) g_object_unref(indicator);
        if (menu) gtk_widget_destroy(menu);
        if (!icon_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(icon_dir, ec);
        }
    }
};

namespace {

// Heap-allocated for each menu item and deleted by the signal's destroy notify, so it lives
// exactly as long as that connection.
struct ItemData {
    GtkApp::Tray* tray;
    std::string id;
};

// Reads tray->app at click time and calls the tray's menu callback with the clicked item's id.
void on_item(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<ItemData*>(data);
    if (d->tray->on_menu) d->tray->on_menu(*d->tray->app, d->id);
}

// AppIndicator takes icons by name from a folder: write the picture there.
std::string write_icon(const Icon& icon, std::string& dir_out) {
    // The folder is made fresh under the user runtime dir, with mkdtemp filling in the XXXXXX; if
    // that fails, dir_out is left untouched and the empty result gives the indicator no icon name.
    std::string base = g_get_user_runtime_dir();
    gchar* dir = g_build_filename(base.c_str(), "tovrin-tray-XXXXXX", nullptr);
    if (!g_mkdtemp(dir)) {
        g_free(dir);
        return {};
    }
    dir_out = dir;
    // Wraps icon.rgba in place: 8-bit RGBA at 4 bytes per pixel, so rows are width*4 bytes (a
    // 32-pixel-wide icon gives 128). The pixbuf is saved and unreffed before `icon` can go.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    gchar* path = g_build_filename(dir, "tovrin-tray-icon.png", nullptr);
    bool ok = gdk_pixbuf_save(pixbuf, path, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    g_free(path);
    g_free(dir);
    // The bare name with no folder or extension, because AppIndicator looks it up in the theme
    // path set in create_tray. It is empty when saving failed, but dir_out still records the
    // folder so ~Tray removes it.
    return ok ? "tovrin-tray-icon" : "";
}

}  // namespace

AppIndicator* GtkApp::tray_indicator() const { return tray_ ? tray_->indicator : nullptr; }

// Every early return drops the local shared_ptr, so ~Tray releases whatever was made so far; tray_
// is set only at the very end.
Status GtkApp::create_tray(const TraySpec& spec) {
    if (tray_) return tovrin::fail("the tray icon exists");
    auto tray = std::make_shared<Tray>();
    tray->app = this;
    tray->on_menu = spec.on_menu;
    std::string icon_name;
    // A picture is written only when an icon is given and its width is positive; otherwise
    // icon_name stays empty.
    if (spec.icon && spec.icon->width > 0) icon_name = write_icon(*spec.icon, tray->icon_dir);
    tray->indicator = app_indicator_new(spec.id.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator) return tovrin::fail("cannot create the tray icon");
    // The theme path and icon are set only when a folder was made, since that folder is where
    // write_icon put the picture.
    if (!tray->icon_dir.empty()) {
        app_indicator_set_icon_theme_path(tray->indicator, tray->icon_dir.c_str());
        app_indicator_set_icon_full(tray->indicator, icon_name.c_str(), spec.tooltip.c_str());
    }
    app_indicator_set_title(tray->indicator, spec.tooltip.c_str());
    tray->menu = gtk_menu_new();
    // Sinks the floating reference so the Tray holds the menu itself, which matches the
    // gtk_widget_destroy in ~Tray.
    g_object_ref_sink(tray->menu);
    for (const auto& item : spec.menu) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
        if (!mi) return tovrin::fail("cannot create the menu item " + item.id);
        g_signal_connect_data(
            mi, "activate", G_CALLBACK(on_item), new ItemData{tray.get(), item.id},
            [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), mi);
        // The item whose id matches secondary_activate_item becomes the middle-click target; if no
        // id matches, none is set.
        if (item.id == spec.secondary_activate_item)
            app_indicator_set_secondary_activate_target(tray->indicator, mi);
    }
    gtk_widget_show_all(tray->menu);
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray_ = std::move(tray);
    return {};
}

}  // namespace shell::gtk
