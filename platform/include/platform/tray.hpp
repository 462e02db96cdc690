// The notification-area icon with its menu. Made and used on the GUI thread
// only (after the toolkit is initialised); the item handler runs there too.
//
// Test seam (test builds only): with ZARN_TRAY_TEST_DIR set to a folder, the
// tray also writes its tooltip and items to "<dir>/tray.txt" and reads item
// ids, one a line, from the FIFO "<dir>/tray.in", activating each as if it
// had been chosen from the menu. Without the variable neither file exists.
#pragma once

#include <platform/io_error.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TrayItem {
  std::string id;    // what the handler receives
  std::string text;  // what the menu shows
};

struct TraySpec {
  std::string id;       // stable name of the icon on the session (the application identifier)
  std::string tooltip;
  std::vector<TrayItem> items;        // menu order
  std::vector<std::uint8_t> image_png;  // empty: the icon has no picture
  std::function<void(std::string_view item_id)> on_item;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Runs the handler for the item as a menu choice would; an unknown id is
  // passed on too, the handler decides what it means.
  virtual void activate(std::string_view item_id) = 0;
  virtual void set_tooltip(std::string_view tooltip) = 0;
};

IoResult<std::unique_ptr<Tray>> create_tray(TraySpec spec);

}  // namespace platform
