// The document window on Linux: GTK 3 and WebKitGTK implement the window system of DocsReader.
//
// Geometry is used in GTK's coordinates as they are, although GTK's y axis grows downwards: the
// first-run, centring and clamping rules are symmetric in y, so they give the same window either way.
// A GTK window is placed by the outer top-left corner of its frame and sized by its content, and
// reports itself the same way; the shell takes that pair as the window's frame in both directions.
//
// GTK hands its callbacks a user-data pointer; every callback gets the shell or window object that
// connected it, so the shell keeps no global state.
#include "cmd/dazuvurar/bridge/bridge.h"
#include "cmd/dazuvurar/bridge/gtk/state_file.hpp"
#include "cmd/dazuvurar/bridge/window_core/docs_reader.hpp"
#include "internal/platform/log/log.hpp"

#include <gtk/gtk.h>
#include <libintl.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dz::window::gtk {
namespace {

static_assert(WEBKIT_NAVIGATION_TYPE_LINK_CLICKED == navigationLinkActivated);

constexpr GdkWindowState zoomState = GDK_WINDOW_STATE_MAXIMIZED;
constexpr GdkWindowState fullScreenState = GDK_WINDOW_STATE_FULLSCREEN;

// A GObject reference released with the scope that holds it.
template <class T>
using Ref = std::shared_ptr<T>;
template <class T>
Ref<T> takeRef(T* object) {
  return Ref<T>(object, [](T* o) {
    if (o) g_object_unref(o);
  });
}

Rect toRect(const GdkRectangle& r) {
  return Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
}

double overlapArea(const Rect& a, const Rect& b) {
  double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

class Shell;

class DocsWebView : public WebView {
 public:
  explicit DocsWebView(WebKitWebView* view) : view_(view) {}
  void load(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  void focus() override { gtk_widget_grab_focus(GTK_WIDGET(view_)); }
  void goBack() override { webkit_web_view_go_back(view_); }
  void goForward() override { webkit_web_view_go_forward(view_); }
  void reload() override { webkit_web_view_reload(view_); }
  void setZoomLevel(double level) override { webkit_web_view_set_zoom_level(view_, level); }
  WebKitWebView* view() const { return view_; }

 private:
  WebKitWebView* view_;  // owned by the window's widget tree
};

class DocsWindow : public Window {
 public:
  DocsWindow(Shell& shell, const Rect& content, const std::vector<Menu>& menus);
  DocsWindow(const DocsWindow&) = delete;
  DocsWindow& operator=(const DocsWindow&) = delete;
  ~DocsWindow() override {
    if (hintTimer_) g_source_remove(hintTimer_);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  Rect frame() const override { return frame_; }
  void setFrame(const Rect& frame) override;
  std::optional<Rect> screenVisibleFrame() const override;
  void setTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
  bool isZoomed() const override { return zoomed_; }
  void zoom() override;
  bool isFullScreen() const override { return fullScreen_; }
  void toggleFullScreen() override;
  WebView& createWebView() override;
  void show() override { gtk_widget_show_all(window_); }
  bool isFindShown() const override { return gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(findBar_)); }
  void showFind() override;
  void closeFind() override { gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(findBar_), FALSE); }
  void findNext(bool backwards) override;

  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_); }
  WebKitWebView* webKitView() const { return webView_ ? webView_->view() : nullptr; }

 private:
  GtkWidget* buildFindBar();
  GtkWidget* buildFullScreenHint();
  void search();
  void showFullScreenHint(bool shown);
  bool handleKey(GdkEventKey* event);
  bool routeReturnedKey(GdkEventKey* event);
  void noteSentKey(GdkEventKey* event);

  static gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean onKeyRelease(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer self);

  Shell& shell_;
  GtkWidget* window_;  // a reference of our own, so the widget outlives a close
  GtkWidget* box_;
  GtkWidget* findBar_ = nullptr;
  GtkWidget* findEntry_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* hint_ = nullptr;
  guint hintTimer_ = 0;  // hides the hint; 0 when none is pending
  // Key events passed on to the web view. WebKit hands back the ones the page leaves alone, to be
  // passed on again, and expects each back at the web view: one that finds the keyboard elsewhere
  // (in the find field that the next key opened) would leave WebKit skipping the next key it gets.
  struct SentKey {
    GdkEventType type;
    guint32 time;
    guint16 keycode;
    friend bool operator==(const SentKey&, const SentKey&) = default;
  };
  std::deque<SentKey> sentToWebView_;
  std::unique_ptr<DocsWebView> webView_;
  // The frame in the normal state. GTK reports a zoom or full screen after the fact, when the
  // frame has already changed, so the last normal frame is kept for the reader to save.
  Rect frame_;
  bool zoomed_ = false;
  bool fullScreen_ = false;
};

class Shell : public WindowSystem {
 public:
  // The product's names: its window state in its own folder, its translations and web data
  // under its package name.
  explicit Shell(const DocsProduct& product)
      : state_(StateFile::defaultPath(product.dataFolder)), packageName_(product.packageName) {}

  const std::string& packageName() const { return packageName_; }

  void attach(DocsReader& reader) { reader_ = &reader; }
  DocsReader& reader() { return *reader_; }

  std::optional<Rect> mainScreenVisibleFrame() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return toRect(area);
  }

  Rect contentRectForFrame(const Rect& frame) const override { return frame; }

  std::unique_ptr<Window> createWindow(const Rect& contentRect) override {
    auto w = std::make_unique<DocsWindow>(*this, contentRect, menus_);
    window_ = w.get();
    return w;
  }

  void setMainMenu(const std::vector<Menu>& menus) override { menus_ = menus; }

  std::string localized(std::string_view key) const override {
    std::string k(key);
    return dgettext(packageName_.c_str(), k.c_str());
  }

  void activate() override {
    if (window_) gtk_window_present(window_->gtkWindow());
  }

  void stop() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  StateStore& defaults() override { return state_; }

  void openExternal(const std::string& url) override {
    // GIO picks the desktop's default handler for the URL's scheme; failures are not reported.
    g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
  }

  void runSaveDialog(Window&, const std::string& suggestedName,
                     std::function<void(int, std::string)> done) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        localized("Save").c_str(), window_ ? window_->gtkWindow() : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Save"), GTK_RESPONSE_ACCEPT,
        nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    // Downloads start out in the user's download folder, or the home folder when there is none.
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder ? folder : g_get_home_dir());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggestedName.c_str());
    // The handler owns `done` until the dialog answers; the signal's destroy notify frees it.
    auto* pending = new std::function<void(int, std::string)>(std::move(done));
    g_signal_connect_data(dialog, "response", G_CALLBACK(onSaveResponse), pending,
                          [](gpointer p, GClosure*) { delete static_cast<std::function<void(int, std::string)>*>(p); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  // Commands of the menu and the keys: the editing ones go to the web view, all others to the reader.
  void perform(Command command) {
    const char* editing = nullptr;
    switch (command) {
      case Command::cut:
        editing = WEBKIT_EDITING_COMMAND_CUT;
        break;
      case Command::copy:
        editing = WEBKIT_EDITING_COMMAND_COPY;
        break;
      case Command::paste:
        editing = WEBKIT_EDITING_COMMAND_PASTE;
        break;
      case Command::selectAll:
        editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
      default:
        reader_->perform(command);
        return;
    }
    if (WebKitWebView* view = window_ ? window_->webKitView() : nullptr) {
      webkit_web_view_execute_editing_command(view, editing);
    }
  }

 private:
  static void onSaveResponse(GtkDialog* dialog, gint response, gpointer p) {
    auto& done = *static_cast<std::function<void(int, std::string)>*>(p);
    std::string path;
    int result = 0;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = name;
        g_free(name);
        result = saveResultOK;
      }
    }
    auto callback = std::move(done);
    gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `done` through the destroy notify
    callback(result, std::move(path));
  }

  StateFile state_;
  std::string packageName_;
  std::vector<Menu> menus_;
  DocsReader* reader_ = nullptr;
  DocsWindow* window_ = nullptr;  // owned by the reader
};

// GDK's key values for the keys of the core, which names keys by the character they type.
struct NamedKey {
  guint keyval;
  char32_t key;
};
constexpr NamedKey namedKeys[] = {
    {GDK_KEY_Left, key::left},     {GDK_KEY_Right, key::right}, {GDK_KEY_F5, key::f5},
    {GDK_KEY_F11, key::f11},       {GDK_KEY_Escape, key::escape}, {GDK_KEY_Return, key::enter},
    {GDK_KEY_KP_Left, key::left},  {GDK_KEY_KP_Right, key::right}, {GDK_KEY_KP_Enter, key::enter},
    {GDK_KEY_ISO_Enter, key::enter}, {GDK_KEY_KP_Add, U'+'},    {GDK_KEY_KP_Subtract, U'-'},
    {GDK_KEY_KP_0, U'0'},
};

guint toKeyval(char32_t key) {
  for (const NamedKey& k : namedKeys) {
    if (k.key == key) return k.keyval;
  }
  return gdk_unicode_to_keyval(key);
}

GdkModifierType toModifierType(unsigned modifiers) {
  unsigned m = 0;
  if (modifiers & mod::shift) m |= GDK_SHIFT_MASK;
  if (modifiers & mod::control) m |= GDK_CONTROL_MASK;
  if (modifiers & mod::alt) m |= GDK_MOD1_MASK;
  if (modifiers & mod::command) m |= GDK_SUPER_MASK;
  return GdkModifierType(m);
}

std::optional<KeyPress> toKeyPress(const GdkEventKey* event) {
  const unsigned state = event->state & gtk_accelerator_get_default_mod_mask();
  KeyPress press;
  if (state & GDK_SHIFT_MASK) press.modifiers |= mod::shift;
  if (state & GDK_CONTROL_MASK) press.modifiers |= mod::control;
  if (state & GDK_MOD1_MASK) press.modifiers |= mod::alt;
  if (state & (GDK_SUPER_MASK | GDK_META_MASK)) press.modifiers |= mod::command;
  for (const NamedKey& k : namedKeys) {
    if (k.keyval == event->keyval) press.key = k.key;
  }
  if (!press.key) press.key = gdk_keyval_to_unicode(event->keyval);
  // On a layout without Latin letters a shortcut goes by the key's place in the first layout, as
  // GTK's own accelerators do, so Ctrl+F works with a Cyrillic or Greek layout too.
  if (press.key > 0x7F && (press.modifiers & (mod::control | mod::alt | mod::command))) {
    guint latin = 0;
    if (gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()),
                                            event->hardware_keycode, GdkModifierType(event->state), 0, &latin,
                                            nullptr, nullptr, nullptr)) {
      if (char32_t c = gdk_keyval_to_unicode(latin); c && c <= 0x7F) press.key = c;
    }
  }
  if (!press.key) return std::nullopt;
  return press;
}

void onMenuItem(GtkMenuItem* item, gpointer shell) {
  auto command = static_cast<Command>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "dz-command")));
  static_cast<Shell*>(shell)->perform(command);
}

GtkWidget* buildMenuBar(Shell& shell, const std::vector<Menu>& menus, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Menu& menu : menus) {
    // The first menu has no title of its own and shows the application's name.
    const char* title = menu.title.empty() ? g_get_application_name() : menu.title.c_str();
    GtkWidget* top = gtk_menu_item_new_with_label(title ? title : "");
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), accel);
    for (const MenuItem& m : menu.items) {
      GtkWidget* item = gtk_menu_item_new_with_label(m.title.c_str());
      g_object_set_data(G_OBJECT(item), "dz-command", GINT_TO_POINTER(static_cast<int>(m.command)));
      g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), &shell);
      // The window's key handler runs these shortcuts before any accelerator; registered here, they
      // show beside the items and work while a menu is open.
      if (m.shortcut) {
        gtk_widget_add_accelerator(item, "activate", accel, toKeyval(m.shortcut->key),
                                   toModifierType(m.shortcut->modifiers), GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

NavigationAction toAction(WebKitNavigationAction* a, bool hasTargetFrame) {
  NavigationAction action;
  action.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  // WebKitGTK does not expose a link's download attribute to the client; it turns such links into
  // downloads itself once the navigation is allowed.
  action.shouldPerformDownload = false;
  action.hasTargetFrame = hasTargetFrame;
  action.navigationType = static_cast<int>(webkit_navigation_action_get_navigation_type(a));
  return action;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer shell) {
  DocsReader& reader = static_cast<Shell*>(shell)->reader();
  Policy policy = Policy::cancel;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      policy = reader.decidePolicyForNavigationAction(
          toAction(webkit_navigation_policy_decision_get_navigation_action(nav),
                   type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION));
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      policy = reader.decidePolicyForNavigationResponse(
          webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
      break;
    default:
      return FALSE;
  }
  switch (policy) {
    case Policy::allow:
      webkit_policy_decision_use(decision);
      break;
    case Policy::download:
      webkit_policy_decision_download(decision);
      break;
    case Policy::cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// A script's window.open asks for a new view without a policy decision; it is decided as a request
// for a new window, and no view is ever created.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer shell) {
  static_cast<Shell*>(shell)->reader().decidePolicyForNavigationAction(toAction(action, false));
  return nullptr;
}

gboolean onDecideDestination(WebKitDownload* download, gchar* suggestedName, gpointer shell) {
  auto held = takeRef(WEBKIT_DOWNLOAD(g_object_ref(download)));
  static_cast<Shell*>(shell)->reader().decideDownloadDestination(
      suggestedName ? suggestedName : "", [held](std::optional<std::string> path) {
        if (!path) {
          webkit_download_cancel(held.get());
          return;
        }
        gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
        if (uri) {
          webkit_download_set_allow_overwrite(held.get(), TRUE);  // the dialog asked already
          webkit_download_set_destination(held.get(), uri);
          g_free(uri);
        } else {
          webkit_download_cancel(held.get());
        }
      });
  return TRUE;  // the destination follows when the dialog ends
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer shell) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), shell);
}

// A web context whose website data (the site's local storage, cookies, caches) lives in the user's
// data and cache folders, so the settings a site keeps there survive the next start. The folders
// are named after the program (the product's package name), as WebKit's default context names
// them, so data kept before carries over, and two products keep apart.
Ref<WebKitWebContext> persistentContext(const std::string& packageName) {
  gchar* data = g_build_filename(g_get_user_data_dir(), packageName.c_str(), nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), packageName.c_str(), nullptr);
  auto manager = takeRef(webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache,
                                                         nullptr));
  g_free(data);
  g_free(cache);
  return takeRef(webkit_web_context_new_with_website_data_manager(manager.get()));
}

DocsWindow::DocsWindow(Shell& shell, const Rect& content, const std::vector<Menu>& menus)
    : shell_(shell), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {
  g_object_ref_sink(window_);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
  gtk_box_pack_start(GTK_BOX(box_), buildMenuBar(shell, menus, accel), FALSE, FALSE, 0);
  g_object_unref(accel);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_box_pack_start(GTK_BOX(box_), buildFindBar(), FALSE, FALSE, 0);
  overlay_ = gtk_overlay_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), buildFullScreenHint());
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), hint_, TRUE);
  gtk_box_pack_start(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(onKeyRelease), this);
  setFrame(content);
}

GtkWidget* DocsWindow::buildFindBar() {
  findBar_ = gtk_search_bar_new();
  findEntry_ = gtk_search_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(findEntry_), 30);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(row), GTK_STYLE_CLASS_LINKED);
  gtk_box_pack_start(GTK_BOX(row), findEntry_, FALSE, FALSE, 0);
  auto previous = +[](gpointer w) { static_cast<DocsWindow*>(w)->findNext(true); };
  auto next = +[](gpointer w) { static_cast<DocsWindow*>(w)->findNext(false); };
  struct Step {
    const char* icon;
    void (*run)(gpointer);
  };
  for (Step step : {Step{"go-up-symbolic", previous}, Step{"go-down-symbolic", next}}) {
    GtkWidget* b = gtk_button_new_from_icon_name(step.icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_focus_on_click(b, FALSE);
    g_signal_connect_swapped(b, "clicked", G_CALLBACK(step.run), this);
    gtk_box_pack_start(GTK_BOX(row), b, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(findBar_), row);
  gtk_search_bar_connect_entry(GTK_SEARCH_BAR(findBar_), GTK_ENTRY(findEntry_));
  gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(findBar_), TRUE);
  g_signal_connect(findEntry_, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer w) {
                     static_cast<DocsWindow*>(w)->search();
                   }), this);
  // The field takes Ctrl+G and Ctrl+Shift+G itself, as these signals.
  g_signal_connect_swapped(findEntry_, "next-match", G_CALLBACK(next), this);
  g_signal_connect_swapped(findEntry_, "previous-match", G_CALLBACK(previous), this);
  // However the bar closes (Escape, its close button), the marks go and the page has the keyboard.
  g_signal_connect(findBar_, "notify::search-mode-enabled", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
                     auto* w = static_cast<DocsWindow*>(p);
                     if (w->isFindShown() || !w->webKitView()) return;
                     webkit_find_controller_search_finish(webkit_web_view_get_find_controller(w->webKitView()));
                     gtk_widget_grab_focus(GTK_WIDGET(w->webKitView()));
                   }), this);
  return findBar_;
}

GtkWidget* DocsWindow::buildFullScreenHint() {
  GtkWidget* label = gtk_label_new(shell_.localized(fullScreenHintKey).c_str());
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(frame), "app-notification");
  gtk_container_add(GTK_CONTAINER(frame), label);
  hint_ = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(hint_), GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  gtk_widget_set_halign(hint_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(hint_, GTK_ALIGN_START);
  gtk_container_add(GTK_CONTAINER(hint_), frame);
  return hint_;
}

void DocsWindow::showFind() {
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(findBar_), TRUE);
  gtk_widget_grab_focus(findEntry_);  // selects the field's text, so typing replaces it
  search();
}

void DocsWindow::search() {
  if (!webKitView()) return;
  WebKitFindController* find = webkit_web_view_get_find_controller(webKitView());
  const char* text = gtk_entry_get_text(GTK_ENTRY(findEntry_));
  if (!*text) {
    webkit_find_controller_search_finish(find);
    return;
  }
  webkit_find_controller_search(find, text, WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND,
                                G_MAXUINT);
}

void DocsWindow::findNext(bool backwards) {
  if (!webKitView() || !*gtk_entry_get_text(GTK_ENTRY(findEntry_))) return;
  WebKitFindController* find = webkit_web_view_get_find_controller(webKitView());
  if (backwards) {
    webkit_find_controller_search_previous(find);
  } else {
    webkit_find_controller_search_next(find);
  }
}

void DocsWindow::showFullScreenHint(bool shown) {
  if (hintTimer_) g_source_remove(hintTimer_);
  hintTimer_ = 0;
  gtk_revealer_set_reveal_child(GTK_REVEALER(hint_), shown);
  if (!shown) return;
  hintTimer_ = g_timeout_add_seconds(4, +[](gpointer p) -> gboolean {
    auto* w = static_cast<DocsWindow*>(p);
    w->hintTimer_ = 0;
    gtk_revealer_set_reveal_child(GTK_REVEALER(w->hint_), FALSE);
    return G_SOURCE_REMOVE;
  }, this);
}

bool DocsWindow::handleKey(GdkEventKey* event) {
  auto press = toKeyPress(event);
  if (!press) return false;
  DocsReader& reader = shell_.reader();
  if (gtk_window_get_focus(GTK_WINDOW(window_)) == findEntry_) {
    if (auto command = findFieldCommand(*press)) {
      shell_.perform(*command);
      return true;
    }
    // The field's own keys (editing, Ctrl+A, Ctrl+C) before the window's shortcuts.
    if (gtk_window_propagate_key_event(GTK_WINDOW(window_), event)) return true;
  }
  if (auto command = reader.commandForKey(*press)) {
    shell_.perform(*command);
    return true;
  }
  return false;
}

bool DocsWindow::routeReturnedKey(GdkEventKey* event) {
  const SentKey sent{event->type, event->time, event->hardware_keycode};
  auto it = std::find(sentToWebView_.begin(), sentToWebView_.end(), sent);
  if (it == sentToWebView_.end()) return false;
  sentToWebView_.erase(sentToWebView_.begin(), it + 1);  // WebKit hands them back in order
  GtkWidget* view = GTK_WIDGET(webKitView());
  if (gtk_window_get_focus(GTK_WINDOW(window_)) == view) return false;  // on its way there anyway
  gtk_widget_event(view, reinterpret_cast<GdkEvent*>(event));
  return true;
}

void DocsWindow::noteSentKey(GdkEventKey* event) {
  if (!webKitView() || gtk_window_get_focus(GTK_WINDOW(window_)) != GTK_WIDGET(webKitView())) return;
  constexpr std::size_t kept = 32;  // those the page takes never come back
  if (sentToWebView_.size() == kept) sentToWebView_.pop_front();
  sentToWebView_.push_back(SentKey{event->type, event->time, event->hardware_keycode});
}

gboolean DocsWindow::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<DocsWindow*>(self);
  if (w->routeReturnedKey(event)) return TRUE;
  if (w->handleKey(event)) return TRUE;
  w->noteSentKey(event);
  return FALSE;
}

gboolean DocsWindow::onKeyRelease(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<DocsWindow*>(self);
  if (w->routeReturnedKey(event)) return TRUE;
  w->noteSentKey(event);
  return FALSE;
}

// The pointer's back and forward buttons, as X numbers them.
gboolean DocsWindow::onButton(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9)) return FALSE;
  static_cast<DocsWindow*>(self)->shell_.perform(event->button == 8 ? Command::back : Command::forward);
  return TRUE;
}

void DocsWindow::setFrame(const Rect& frame) {
  gtk_window_move(GTK_WINDOW(window_), int(std::lround(frame.x)), int(std::lround(frame.y)));
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, int(std::lround(frame.width))),
                    std::max(1, int(std::lround(frame.height))));
  if (!zoomed_ && !fullScreen_) frame_ = frame;
}

std::optional<Rect> DocsWindow::screenVisibleFrame() const {
  // The monitor that shows the largest part of the frame, as the toolkits pick a window's screen.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* best = nullptr;
  double bestArea = 0;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(m, &geometry);
    double area = overlapArea(frame_, toRect(geometry));
    if (area > bestArea) {
      best = m;
      bestArea = area;
    }
  }
  if (!best) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(best, &area);
  return toRect(area);
}

void DocsWindow::zoom() {
  if (zoomed_) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

void DocsWindow::toggleFullScreen() {
  if (fullScreen_) {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  }
}

WebView& DocsWindow::createWebView() {
  auto context = persistentContext(shell_.packageName());
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context.get()));  // holds the context
  webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &shell_);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), &shell_);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onButton), this);
  g_signal_connect(context.get(), "download-started", G_CALLBACK(onDownloadStarted), &shell_);
  WebKitFindController* find = webkit_web_view_get_find_controller(view);
  auto markField = +[](WebKitFindController*, guint, gpointer entry) {
    gtk_style_context_remove_class(gtk_widget_get_style_context(GTK_WIDGET(entry)), GTK_STYLE_CLASS_ERROR);
  };
  g_signal_connect(find, "found-text", G_CALLBACK(markField), findEntry_);
  g_signal_connect(find, "failed-to-find-text", G_CALLBACK(+[](WebKitFindController*, gpointer entry) {
                     gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(entry)), GTK_STYLE_CLASS_ERROR);
                   }), findEntry_);
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view));
  webView_ = std::make_unique<DocsWebView>(view);
  return *webView_;
}

gboolean DocsWindow::onConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<DocsWindow*>(self);
  GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(widget));
  if (!w->zoomed_ && !w->fullScreen_ && !(state & (zoomState | fullScreenState))) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    w->frame_ = Rect{double(x), double(y), double(event->width), double(event->height)};
  }
  return FALSE;
}

gboolean DocsWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<DocsWindow*>(self);
  const bool zoomed = event->new_window_state & zoomState;
  const bool fullScreen = event->new_window_state & fullScreenState;
  // The reader looks at the state before the change, as it would just before the change.
  if (zoomed != w->zoomed_) w->shell_.reader().windowShouldZoom();
  if (fullScreen && !w->fullScreen_) w->shell_.reader().windowWillEnterFullScreen();
  if (fullScreen != w->fullScreen_) w->showFullScreenHint(fullScreen);
  // Whoever changed it (a key, the menu, the window manager), the state is what the event says.
  w->zoomed_ = zoomed;
  w->fullScreen_ = fullScreen;
  return FALSE;
}

gboolean DocsWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<DocsWindow*>(self)->shell_.reader().performClose();
  return TRUE;  // the reader keeps the window until the application ends
}

}  // namespace
}  // namespace dz::window::gtk

extern "C" void runDocsWindow(const char* url, const DocsProduct* product) {
  using namespace dz::window;
  gtk_disable_setlocale();  // set at start-up, before the server's threads (applicationStartup)
  // The program's name is the window's class, which the desktop entry's StartupWMClass names; set
  // before GTK starts, which derives the class from it.
  g_set_prgname(product->packageName);
  if (!gtk_init_check(nullptr, nullptr)) dz::log::fatal("cannot open the display");
  gtk_window_set_default_icon_name(product->id);  // the icon installed in the theme with the desktop entry
  bind_textdomain_codeset(product->packageName, "UTF-8");
  gtk::Shell shell(*product);
  g_set_application_name(shell.localized(product->name).c_str());
  DocsReader reader(shell, url, product->name);
  shell.attach(reader);
  reader.applicationDidFinishLaunching();
  gtk_main();
}
