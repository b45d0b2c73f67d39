#pragma once
// Text rules of the traffic list screen.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/traffic/traffic.h"
#include "internal/ui/components/table/table.h"

namespace qx::ui::screens {

// The description with the words traffic, calling, serving, ingress and network
// capitalised wherever they occur.
std::string CapitalizeTraffic(std::string description);
// The nine cells of one record in the traffic list.
components::table::Row TrafficRow(const storage::traffic::Traffic& t);

}  // namespace qx::ui::screens

namespace qx::ui::screens {

class Window;
class Model;

// The rows (name, value) of stored header JSON: "key" and the Base64-decoded "raw_value".
std::vector<components::table::Row> HeaderRows(std::string_view stored);
std::unique_ptr<Model> NewTrafficItemHeadersScreen(Window& window, std::string title, std::string_view stored);

}  // namespace qx::ui::screens
