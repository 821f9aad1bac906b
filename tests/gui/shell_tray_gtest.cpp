// The tray's shell side and the page's clipboard.
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>

#include "gui/harness.h"

namespace {

using namespace guitest;

// Refuses every command; the tray and clipboard tests send none.
shell::CommandHandler none() {
    return [](std::string name, std::string, shell::ReplyFn reply) {
        reply({false, "Command " + name + " not found"});
    };
}

// Checks the indicator's id, title, status, icon and menu, the callback each menu item reaches,
// and which item secondary activation targets.
TEST(Tray, MenuItemsReachTheHandlerAndShowIsTheSecondaryTarget) {
    OpenerLog log;
    auto s = start_shell(log, none());
    ASSERT_TRUE(s.app);
    std::vector<std::string> chosen;
    shell::TraySpec spec;
    spec.id = "tovrin-tray";
    spec.tooltip = "tovrin · 静态 ISP 防泄漏护盾（后台运行中）";
    spec.icon = s.app->context().default_window_icon;
    spec.menu = {{"show", "打开 tovrin"}, {"quit", "退出 tovrin（自动还原网络）"}};
    // Checked below as the indicator's secondary activation target: the widget of the first item.
    spec.secondary_activate_item = "show";
    spec.on_menu = [&chosen](shell::App&, const std::string& id) { chosen.push_back(id); };
    ASSERT_TRUE(s.app->create_tray(spec).ok());
    // A second tray is refused while the first exists.
    EXPECT_FALSE(s.app->create_tray(spec).ok()) << "one tray icon";

    AppIndicator* indicator = s.gtk->tray_indicator();
    ASSERT_NE(indicator, nullptr);
    EXPECT_STREQ(app_indicator_get_id(indicator), "tovrin-tray");
    EXPECT_STREQ(app_indicator_get_title(indicator), spec.tooltip.c_str());
    EXPECT_EQ(app_indicator_get_status(indicator), APP_INDICATOR_STATUS_ACTIVE);
    // The picture is the context's icon, written where the indicator looks.
    const char* dir = app_indicator_get_icon_theme_path(indicator);
    ASSERT_NE(dir, nullptr);
    // The indicator looks for the icon as its name plus .png in the theme path; loading that file
    // proves the context's icon was written there.
    std::string png = std::string(dir) + "/" + app_indicator_get_icon(indicator) + ".png";
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_NE(icon, nullptr) << png;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    g_object_unref(icon);

    GtkMenu* menu = app_indicator_get_menu(indicator);
    ASSERT_NE(menu, nullptr);
    // The children come in the order of spec.menu; the list belongs to the caller and is freed at
    // the end.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(items), 2u);
    std::vector<std::string> texts;
    for (GList* it = items; it; it = it->next) {
        texts.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(it->data)));
        // Activating each item directly must call on_menu with that item's id, with no pointer
        // involved.
        gtk_menu_item_activate(GTK_MENU_ITEM(it->data));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"打开 tovrin", "退出 tovrin（自动还原网络）"}));
    EXPECT_EQ(chosen, (std::vector<std::string>{"show", "quit"}));
    // The first child is the "show" item.
    EXPECT_EQ(app_indicator_get_secondary_activate_target(indicator), GTK_WIDGET(items->data));
    g_list_free(items);
}

TEST(Clipboard, PageWritesPlainTextOnAClick) {
    OpenerLog log;
    auto s = start_shell(log, none());
    ASSERT_TRUE(s.app);
    auto* view = s.main_view();
    // The clipboard is set first so that an old value cannot make the check pass.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    run_js(view, R"(
      const b = document.createElement('button');
      b.textContent = 'copy';
      b.style.cssText = 'position:fixed;top:200px;left:200px;width:200px;height:80px;z-index:99999';
      b.addEventListener('click', () => navigator.clipboard.writeText('tvk://v1/复制的同步码'));
      document.body.appendChild(b);
      await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));)");
    pump_for(200ms);
    int x, y;
    view_origin(view, x, y);
    // The click lands on the button's centre: left 200 plus half of 200 gives 300, and top 200
    // plus half of 80 gives 240.
    std::string cmd =
        "xdotool mousemove " + std::to_string(x + 300) + " " + std::to_string(y + 240) + " click 1";
    // A real click through the X server, not a script event, triggers the button's handler.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string text;
    EXPECT_TRUE(pump_until(
        [&] {
            // Returns NULL when the clipboard holds no text, hence the empty-string fallback. The
            // copy is freed on each poll.
            gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            text = t ? t : "";
            g_free(t);
            return text == "tvk://v1/复制的同步码";
        },
        30s))
        << text;
}

}  // namespace
