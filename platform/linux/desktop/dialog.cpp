#include "platform/dialog.hpp"

#include <gtk/gtk.h>

#include <string>

#include "../../common/dialog_record.hpp"

namespace platform::dialog {

namespace {

GtkWidget* new_box(std::string_view title, std::string_view text, Level level, GtkButtonsType buttons) {
  const GtkMessageType type = level == Level::Info      ? GTK_MESSAGE_INFO
                              : level == Level::Warning ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_ERROR;
  const std::string body(text);
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(title).c_str());
  return box;
}

}  // namespace

void message_box(std::string_view title, std::string_view text, Level level) {
  if (seam::recorded(title, text, level, {})) return;
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = new_box(title, text, level, GTK_BUTTONS_OK);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

std::size_t choose(std::string_view title, std::string_view text, Level level,
                   std::span<const std::string_view> buttons) {
  if (buttons.empty()) return 0;
  const std::size_t last = buttons.size() - 1;
  if (seam::recorded(title, text, level, buttons)) return seam::recorded_choice(buttons);
  if (!gtk_init_check(nullptr, nullptr)) return last;
  GtkWidget* box = new_box(title, text, level, GTK_BUTTONS_NONE);
  for (std::size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(box), std::string(buttons[i]).c_str(), static_cast<gint>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(box), static_cast<gint>(last));
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Escape and the close button answer a negative response.
  return response >= 0 && static_cast<std::size_t>(response) < buttons.size() ? static_cast<std::size_t>(response)
                                                                              : last;
}

}  // namespace platform::dialog
