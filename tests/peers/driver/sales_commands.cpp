// The desktop's side of the sales tasks: what `enqueue_sales` and the local
// snapshot do with them.

#include "command.hpp"
#include "desktop_core/sales.hpp"

namespace driver {
namespace {

using desktop_core::json::Ordered;

Outcome create_sales(Args args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(id, desktop_core::create_sales_task(store, args[0], args[1], args[2], args[3]));
  return Ordered(id);
}

// The tasks the snapshot would show now, newest first.
Outcome list_sales(Args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(now, desktop_core::current_unix_seconds());
  ZARN_TRY(db, desktop_core::connect_state_database(store.path));
  ZARN_TRY(tasks, desktop_core::list_sales_tasks(db, now));
  Ordered out = Ordered::array();
  for (const auto& task : tasks) out.push_back(desktop_core::sales_task_to_json(task));
  return out;
}

const Registrar sales_commands{
    {"create-sales", "ACCOUNT SUBJECT SHOP DATE", 4, 4, create_sales},
    {"list-sales", "", 0, 0, list_sales},
};

}  // namespace
}  // namespace driver
