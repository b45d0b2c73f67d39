#pragma once
// The local terminal UI of interactive mode.
#include <memory>

#include "internal/base/worker.h"
#include "platform/tui/tea.h"

namespace qx::ui::app {

// Starts the terminal UI on the process's own terminal (standard input and output) and
// returns its program at once, registered as the process's program. Its loop runs on a
// thread of its own; when it ends (the operator quit, or the terminal failed) its result
// goes onto `done`: no error after a quit. The handle's Wait (and so events::Wait) returns
// only after that post, so `done` must outlive the wait.
std::shared_ptr<platform::tui::ProgramHandle> Run(base::Completion& done);

}  // namespace qx::ui::app
