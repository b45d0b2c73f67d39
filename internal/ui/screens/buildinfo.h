#pragma once
// The build information screens: the facts this program was built with (toolchain, main
// package and module, the libraries it links, the build settings), read once and shown
// read-only. On the program's loop.
#include <memory>
#include <string>
#include <vector>

#include "internal/ui/screens/screens.h"

namespace qx::ui::screens {

class Window;

struct BuildModule {
  std::string path;
  std::string version;
  std::string sum;  // empty when the build recorded none
};

struct BuildSetting {
  std::string key;
  std::string value;
};

struct BuildInfo {
  std::string toolchain_version;  // "g++ 12.2.0"
  std::string path;               // the main package
  BuildModule main;
  std::vector<BuildModule> deps;  // in the recorded order
  std::vector<BuildSetting> settings;
};

// The label of the toolchain row, also the name of its value screen.
inline constexpr const char* kToolchainLabel = "Toolchain Version";

// The facts compiled into this program (the generated qx/build_info.h).
std::shared_ptr<const BuildInfo> ReadBuildInfo();

// The root screen over `info` (NewBuildInfoScreen reads the program's own).
std::unique_ptr<Model> NewBuildInfoScreenFor(Window& window, std::shared_ptr<const BuildInfo> info);
std::unique_ptr<Model> NewBuildDependenciesScreen(Window& window, std::shared_ptr<const BuildInfo> info);
std::unique_ptr<Model> NewBuildSettingsScreen(Window& window, std::shared_ptr<const BuildInfo> info);

}  // namespace qx::ui::screens
