#pragma once
// The traffic panel under a screen's entity tables: the recorded exchanges of one scope,
// refreshed when traffic is stored (once per 200 ms burst), "enter" opens one, and a
// framed hint while the scope has none. A part of the screen's focus ring. Event loop
// only, except the process-wide pending refresh, which is locked.
#include <memory>
#include <string>
#include <vector>

#include "internal/storage/traffic/traffic.h"
#include "internal/ui/components/tabber/tabber.h"
#include "platform/tui/tea.h"

namespace qx::ui::components::table {
class Model;
}

namespace qx::ui::components::trafficview {

using Record = std::shared_ptr<const storage::traffic::Traffic>;

class TrafficView : public tabber::Focusable {
 public:
  const std::string& Title() const { return title_; }
  // The reload command (its message is ReloadMsg).
  platform::tui::Cmd Init() const;
  void Focus() override;
  void Blur() override;
  bool Focused() const override;
  // The area's height; the frame takes two lines.
  void SetHeight(int h);
  platform::tui::Cmd Update(const platform::tui::Msg& msg) override;
  std::string View() const;

  const std::vector<Record>& Traffic() const { return traffic_; }
  const table::Model& Table() const { return *table_; }

 private:
  friend std::shared_ptr<TrafficView> NewTrafficView(std::string title, std::string tag, platform::tui::Cmd update);
  void Resize();
  std::string EmptyView() const;

  std::string title_;
  std::shared_ptr<table::Model> table_;
  std::vector<Record> traffic_;
  std::string tag_;
  platform::tui::Cmd update_;
  int height_ = 1;
  int width_ = 1;
};

// `update` reloads the scope's records and yields UpdateTrafficMsg with `tag`.
std::shared_ptr<TrafficView> NewTrafficView(std::string title, std::string tag, platform::tui::Cmd update);

// One row of the list for a record.
std::vector<std::string> RowFor(const storage::traffic::Traffic& t);

}  // namespace qx::ui::components::trafficview
