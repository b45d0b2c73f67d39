/*
 * Keeps a ring of focusable parts in which the part at current_ has the focus. Update handles the
 * ring keys itself through Tab and passes any other message to the focused part, returning that
 * part's command. FromTable wraps a table so that it can join a ring while the screen still holds
 * the same object.
 */
#include "internal/ui/components/tabber/tabber.h"

#include "internal/ui/components/table/table.h"

namespace qx::ui::components::tabber {
namespace {

class TablePart : public Focusable {
 public:
  explicit TablePart(std::shared_ptr<table::Model> t) : t_(std::move(t)) {}
  void Blur() override { t_->Blur(); }
  void Focus() override { t_->Focus(); }
  bool Focused() const override { return t_->Focused(); }
  platform::tui::Cmd Update(const platform::tui::Msg& msg) override {
    // The returned state is written back into the same table object, so the screen's own pointer
    // sees the change.
    auto [state, cmd] = t_->Update(msg);
    *t_ = std::move(state);
    return cmd;
  }

 private:
  std::shared_ptr<table::Model> t_;
};

}  // namespace

std::shared_ptr<Focusable> FromTable(std::shared_ptr<table::Model> t) {
  return std::make_shared<TablePart>(std::move(t));
}

std::shared_ptr<Tabber> NewTabber(std::vector<std::shared_ptr<Focusable>> elements) {
  auto t = std::make_shared<Tabber>();
  t->elements_ = std::move(elements);
  t->current_ = 0;
  for (size_t i = 0; i < t->elements_.size(); ++i) {
    if (i == 0) {
      t->elements_[i]->Focus();
    } else {
      t->elements_[i]->Blur();
    }
  }
  return t;
}

void Tabber::Tab(int step) {
  const int n = static_cast<int>(elements_.size());
  current_ += step;
  // Steps are 1 or -1, so one check at each end is enough. In an empty ring a step back leaves
  // current_ at -1, which the range check in Update catches.
  if (current_ < 0) current_ = n - 1;
  if (current_ >= n) current_ = 0;
  for (int i = 0; i < n; ++i) {
    if (i == current_) {
      elements_[static_cast<size_t>(i)]->Focus();
    } else {
      elements_[static_cast<size_t>(i)]->Blur();
    }
  }
}

platform::tui::Cmd Tabber::TabForward() {
  Tab(1);
  return {};
}

platform::tui::Cmd Tabber::TabBackward() {
  Tab(-1);
  return {};
}

platform::tui::Cmd Tabber::Update(const platform::tui::Msg& msg) {
  if (const auto* key = platform::tui::As<platform::tui::KeyMsg>(msg)) {
    if (key->key == "tab" || key->key == "right") return TabForward();
    if (key->key == "shift+tab" || key->key == "left") return TabBackward();
  }
  if (current_ >= 0 && current_ < static_cast<int>(elements_.size())) {
    return elements_[static_cast<size_t>(current_)]->Update(msg);
  }
  return {};
}

}  // namespace qx::ui::components::tabber
