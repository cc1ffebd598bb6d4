#include "app/GtkStatusWindow.h"

#include <gtk/gtk.h>

#include "app/PendingMessages.h"
#include "platform/MainLoop.h"

namespace ns {
namespace {

constexpr const char* kLabelFont = "NanumGothic 8";

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<std::function<void()>*>(self)->operator()();
    return TRUE;  // the window is hidden, not destroyed: the view still owns it
}

void ShowModalError(GtkWidget* parent, const std::string& caption, const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(
        parent ? GTK_WINDOW(parent) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    // Message dialogs hide their type's icon by default; an error box shows it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    gtk_widget_show(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace

TGtkStatusWindow::TGtkStatusWindow(std::function<void()> onClose)
    : onClose_([this, onClose = std::move(onClose)] {
          Close();
          if (onClose) onClose();
      }) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

    label_ = gtk_label_new("");
    gtk_widget_set_size_request(label_, kStatusWindowWidth, kStatusWindowHeight);
    gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
    gtk_label_set_xalign(GTK_LABEL(label_), 0.5f);
    gtk_label_set_yalign(GTK_LABEL(label_), 0.5f);
    // Long texts wrap inside the fixed client area instead of widening the window.
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label_), 1);
    PangoAttrList* attrs = pango_attr_list_new();
    PangoFontDescription* font = pango_font_description_from_string(kLabelFont);
    pango_attr_list_insert(attrs, pango_attr_font_desc_new(font));
    pango_font_description_free(font);
    gtk_label_set_attributes(GTK_LABEL(label_), attrs);
    pango_attr_list_unref(attrs);
    gtk_container_add(GTK_CONTAINER(window_), label_);

    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), &onClose_);
    g_signal_connect_swapped(window_, "map-event", G_CALLBACK(+[](bool* mapped) -> gboolean {
                                 *mapped = true;
                                 return FALSE;
                             }),
                             &mapped_);
    g_signal_connect_swapped(window_, "unmap-event", G_CALLBACK(+[](bool* mapped) -> gboolean {
                                 *mapped = false;
                                 return FALSE;
                             }),
                             &mapped_);

    previousErrorHook_ =
        SetErrorMessageHook([this](const std::string& title, const std::string& text) {
            RunOnMainAndWait([&] { ShowModalError(window_, title, text); });
        });
    previousCursorHook_ =
        SetCursorHook([this](TCursor cursor) { RunOnMainAndWait([&] { SetCursor(cursor); }); });
}

TGtkStatusWindow::~TGtkStatusWindow() {
    SetCursorHook(std::move(previousCursorHook_));
    SetErrorMessageHook(std::move(previousErrorHook_));
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

void TGtkStatusWindow::Show() {
    gtk_widget_show_all(window_);
}

void TGtkStatusWindow::Close() {
    gtk_widget_hide(window_);
}

void TGtkStatusWindow::SetCaption(const std::string& caption) {
    gtk_window_set_title(GTK_WINDOW(window_), caption.c_str());
}

void TGtkStatusWindow::SetStatusText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
}

void TGtkStatusWindow::ProcessMessages() {
    ProcessPendingMessages();
    PaintNow();
}

// GTK paints a changed label on the next frame of the window's frame clock, which
// dispatching what is pending does not wait for; the flow would then block on the network
// with the previous text on screen. So wait, bounded, for the window to be on screen and
// for one whole frame after the change, then flush that frame to the display server.
void TGtkStatusWindow::PaintNow() {
    // Generous: the waits end as soon as the window is mapped and the frame painted; the
    // bounds only keep a starved or broken display from holding the update.
    constexpr int kMapWaitMs = 2000;
    constexpr int kFrameWaitMs = 2000;
    constexpr int kTurnMs = 10;
    if (!gtk_widget_get_visible(window_)) return;
    if (!mapped_) PumpWait(kMapWaitMs, kTurnMs, [this] { return mapped_; });
    GdkWindow* window = gtk_widget_get_window(window_);
    GdkFrameClock* clock = window ? gdk_window_get_frame_clock(window) : nullptr;
    if (!mapped_ || clock == nullptr) return;
    bool painted = false;
    const gulong handler = g_signal_connect_swapped(
        clock, "after-paint", G_CALLBACK(+[](bool* done) { *done = true; }), &painted);
    gtk_widget_queue_draw(window_);
    PumpWait(kFrameWaitMs, kTurnMs, [&painted] { return painted; });
    g_signal_handler_disconnect(clock, handler);
    gdk_display_sync(gdk_window_get_display(window));
}

void TGtkStatusWindow::ShowErrorBox(const std::string& caption, const std::string& text) {
    ShowModalError(window_, caption, text);
}

void TGtkStatusWindow::SetCursor(TCursor cursor) {
    GdkWindow* window = gtk_widget_get_window(window_);
    if (window == nullptr) return;
    GdkCursor* shape = nullptr;
    if (cursor == crHourGlass)
        shape = gdk_cursor_new_from_name(gdk_window_get_display(window), "wait");
    gdk_window_set_cursor(window, shape);
    if (shape) g_object_unref(shape);
    gdk_display_flush(gdk_window_get_display(window));
}

}  // namespace ns
