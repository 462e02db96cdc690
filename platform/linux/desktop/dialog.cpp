#include "platform/dialog.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shopdesk/build_settings.hpp"

namespace platform::dialog {

void message_box(std::string_view title, std::string_view text, Level level) {
  if constexpr (shopdesk::build::test_seams) {
    if (const char* record = std::getenv(shopdesk::build::seam::dialog_record); record && *record) {
      static constexpr const char* names[] = {"info", "warning", "error"};
      if (FILE* out = std::fopen(record, "ae")) {
        std::string line = std::string(names[static_cast<int>(level)]) + "\t" + std::string(title) + "\t" +
                           std::string(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
        std::fclose(out);
      }
      return;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return;
  const GtkMessageType type = level == Level::Info      ? GTK_MESSAGE_INFO
                              : level == Level::Warning ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_ERROR;
  const std::string body(text);
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(title).c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace platform::dialog
